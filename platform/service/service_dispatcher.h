// The running side of the service control manager over systemd: the
// dispatcher that runs a service, the control-handler registration, and the
// status reports, sent to the service manager through sd_notify.
//
// A process started by systemd for a notify-type unit finds NOTIFY_SOCKET in
// its environment; without it StartServiceCtrlDispatcher fails with 1063, as
// for a program started from a console. The dispatcher runs the service's
// main function on a thread of its own and turns SIGTERM and SIGINT into the
// stop control, delivered to the registered handler on the dispatcher's
// thread once the service's last status accepts stop (a stop that arrives
// earlier waits for that). It returns when the service's main function has
// returned. SIGTERM and SIGINT stay blocked in the process from then on, so
// they end nothing by themselves; threads created after the dispatcher has
// started inherit that mask (started processes get a clean one).
//
// One service per process. SetServiceStatus may be called from any thread;
// each call sends one complete report.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;

struct ServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // milliseconds
};

using ServiceMainFunction = void (*)();
using ServiceControlHandler = void (*)(uint32_t control);

struct ServiceStatusReporter;
using ServiceStatusHandle = ServiceStatusReporter*;

// Runs the service until its main function returns. False without running
// it: 1063 when the process was not started by the service manager, or the
// system's code when the dispatcher could not be set up.
bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain);

// Registers the control handler of the running service; the handle is valid
// for the rest of the process. Null with 1063 outside a dispatcher, 1060 for
// another service's name.
ServiceStatusHandle RegisterServiceCtrlHandler(const char* serviceName,
                                               ServiceControlHandler handler);

// Sends the status record to the service manager. False (and the last error)
// when the handle is null or the report could not be sent.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// The notification text that SetServiceStatus sends: systemd's own
// assignments for the state (READY=1 when running, STOPPING=1 when stopping,
// STATUS=..., EXTEND_TIMEOUT_USEC=... for a wait hint) followed by the whole
// record as X_NIMBORA_* assignments, one per line.
std::string ServiceStatusNotification(const ServiceStatus& status);
