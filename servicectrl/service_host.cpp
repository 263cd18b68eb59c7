/*
 * Carries the service from its start to the stopped report. ServiceMain registers the handler and
 * prepares the directory, then RunService starts the pipe thread and the servers and blocks on the
 * stop event, which ControlHandler sets from another thread. The two sides meet in
 * ServiceHostState, whose status lock guards the handle, the event pointer and the record that
 * ReportStatus sends.
 */
#include "servicectrl/service_host.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "platform/service/event_log.h"
#include "platform/service/process.h"
#include "platform/textcodec.h"
#include "platform/winerror.h"
#include "servicectrl/pipe_server.h"
#include "servicectrl/server_processes.h"
#include "servicectrl/service_state.h"

namespace {

constexpr uint32_t kStartWaitHintMs = 3000;
constexpr uint32_t kFailureEventId = 0xC0020001;
constexpr size_t kFailureTextChars = 80;  // 79 characters and a terminator
constexpr size_t kMaxPathChars = 260;
constexpr auto kPauseAfterPipeThreadStart = std::chrono::milliseconds(100);

// The directory of the program's own file, which holds the servers.
void EnterProgramDirectory() {
  std::string path = ProgramFilePath();
  // With no path, or one of 260 or more wide characters, the current directory stays as it was and
  // servers are looked for there.
  if (path.empty() || Utf8ToWideString(path.c_str()).size() >= kMaxPathChars) return;
  size_t slash = path.rfind('/');
  // "/opt/x/prog" becomes "/opt/x". For "/prog" the slash is at 0, and keeping one character gives
  // "/" instead of an empty path.
  if (slash != std::string::npos) path.resize(slash == 0 ? 1 : slash);
  if (chdir(path.c_str()) != 0) return;
}

void StartPipeServerThread() {
  try {
    std::thread(PipeServerThread).detach();
  } catch (const std::system_error&) {
    return;  // not reported: the service runs on without its pipe
  }
  std::this_thread::sleep_for(kPauseAfterPipeThreadStart);
}

}  // namespace

void ServiceMain() {
  ServiceHostState& host = TheServiceHost();
  ServiceStatusHandle handle = RegisterServiceCtrlHandler(kServiceName, ControlHandler);
  if (handle == nullptr) {
    ReportFailure("RegisterServiceCtrlHandler");
    return;
  }
  // The handle must be stored before the first report, because ReportStatus sends through the
  // stored one.
  host.statusLock.Lock();
  host.statusHandle = handle;
  host.statusLock.Unlock();
  ReportStatus(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  EnterProgramDirectory();
  RunService();
}

void RunService() {
  ServiceHostState& host = TheServiceHost();
  // The event is not deleted when this routine ends, since ControlHandler may still be inside Set
  // after Wait has returned.
  StopEvent* stopEvent = new (std::nothrow) StopEvent;
  if (stopEvent == nullptr) {
    ReportStatus(SERVICE_STOPPED, 0, 0);
    return;
  }
  // The event is published before running is reported. Stop is not accepted while start is
  // pending, so once it is accepted the handler has an event to set.
  host.statusLock.Lock();
  host.stopEvent = stopEvent;
  host.statusLock.Unlock();

  ReportStatus(SERVICE_RUNNING, 0, 0);
  StartPipeServerThread();
  StartServers(kDefaultServers);
  stopEvent->Wait();
  ReportStatus(SERVICE_STOPPED, 0, 0);
}

void ControlHandler(uint32_t control) {
  if (control != SERVICE_CONTROL_STOP) return;
  ServiceHostState& host = TheServiceHost();
  // Stop pending goes out before the event is set; in the other order the service thread could
  // report stopped first and be overwritten by this older state.
  ReportStatus(SERVICE_STOP_PENDING, 0, 0);
  host.statusLock.Lock();
  StopEvent* stopEvent = host.stopEvent;
  host.statusLock.Unlock();
  if (stopEvent != nullptr) stopEvent->Set();
  host.statusLock.Lock();
  ServiceStatus current = host.status;
  host.statusLock.Unlock();
  ReportStatus(current.currentState, current.win32ExitCode, current.waitHint);
}

void ReportStatus(uint32_t currentState, uint32_t exitCode, uint32_t waitHint) {
  ServiceHostState& host = TheServiceHost();
  host.statusLock.Lock();
  ServiceStatus& status = host.status;
  status.serviceType = SERVICE_WIN32_OWN_PROCESS;
  status.currentState = currentState;
  status.win32ExitCode = exitCode;
  status.serviceSpecificExitCode = 0;
  status.waitHint = waitHint;
  status.controlsAccepted = currentState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  // The counter advances only for pending states. In a plain run start pending carries 1, running
  // 0 and the first stop pending 2.
  status.checkPoint = currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED
                          ? 0
                          : host.nextCheckPoint++;
  // Sending under the lock keeps the reports in the order in which the record was filled.
  SetServiceStatus(host.statusHandle, status);
  host.statusLock.Unlock();
}

std::string FailureText(const char* operation, uint32_t errorCode) {
  char text[kFailureTextChars];
  // snprintf cuts long text and still terminates it. The cast prints codes above 2147483647 as
  // negative numbers.
  std::snprintf(text, sizeof(text), "%s failed with %d", operation, static_cast<int>(errorCode));
  return text;
}

void ReportFailure(const char* operation) {
  // The code is read first, because registering the event source could replace it.
  uint32_t errorCode = GetLastError();
  EventSource* source = RegisterEventSource(kServiceName);
  if (source == nullptr) return;
  ReportEvent(source, EventType::kError, kFailureEventId,
              {kServiceName, FailureText(operation, errorCode)});
  DeregisterEventSource(source);
}
