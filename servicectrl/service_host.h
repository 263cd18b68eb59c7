// The service itself: its main routine, run by the dispatcher on a thread of
// its own, the control handler (stop only), the status reports and the
// failure reports to the event log.
//
// Threads: ServiceMain and RunService run on the service thread,
// ControlHandler on the dispatcher's (the program's main) thread; ReportStatus
// is serialised, so each report is filled and sent as one step.
#pragma once

#include <cstdint>
#include <string>

// Registers the handler, reports start pending, makes the program's
// directory the current directory and runs the service.
void ServiceMain();

// Reports running, starts the pipe thread and the default servers, waits for
// the stop event, reports stopped. Servers and pipe clients are left as they
// are.
void RunService();

// Handles the stop control (1): reports stop pending, sets the stop event,
// reports again. Every other control is ignored.
void ControlHandler(uint32_t control);

// Stores state, exit code and wait hint in the status record, derives the
// controls accepted (none while start pending, else stop) and the checkpoint
// (0 when running or stopped, else the next counter value) and sends it.
void ReportStatus(uint32_t currentState, uint32_t exitCode, uint32_t waitHint);

// Writes one error event "<operation> failed with <last error code>" under
// the service's name.
void ReportFailure(const char* operation);

// The event text of ReportFailure, cut to 79 characters.
std::string FailureText(const char* operation, uint32_t errorCode);
