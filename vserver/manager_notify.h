// Readiness and stopping reports to systemd for a Type=notify unit that runs
// "NimboraVSService serve" directly: sd_notify to the socket named by
// NOTIFY_SOCKET, nothing at all when the variable is unset (a server started
// by hand or by a test). Any thread.
#pragma once

#include <string>

// "READY=1" with a status line naming the addresses served.
void NotifyReady(const std::string& status);
// "STOPPING=1": the server has begun to stop.
void NotifyStopping();
