/*
 * Passes state strings to sd_notify; the 0 leaves NOTIFY_SOCKET set, so a later call still finds
 * it.
 */
#include "vserver/manager_notify.h"

#include <systemd/sd-daemon.h>

void NotifyReady(const std::string& status) {
  std::string message = "READY=1\nSTATUS=" + status;
  sd_notify(0, message.c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
