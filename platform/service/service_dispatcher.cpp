/*
 * Runs a service's main function on its own thread while the calling thread sits in a poll loop
 * that turns termination signals into handler calls. Both threads share g_dispatcher under its
 * lock, and an eventfd tells the loop that a status was reported or the service ended. The service
 * first registers its handler, which yields the handle, and then reports statuses with it; a
 * report goes to the service manager and also decides whether a waiting stop may be handed over.
 * Once the main function returns, the loop ends, the thread is joined and the descriptors are
 * closed.
 */
#include "platform/service/service_dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/winerror.h"

// Only the address matters: the instance inside g_dispatcher is the handle, and SetServiceStatus
// compares against it without reading the content.
struct ServiceStatusReporter {
  int unused = 0;
};

namespace {

constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorNotStartedByManager = 1063;

// The dispatcher of this process: one service at most.
struct Dispatcher {
  std::mutex lock;
  bool running = false;
  std::string serviceName;
  ServiceControlHandler handler = nullptr;
  ServiceStatusReporter reporter;
  bool acceptsStop = false;
  // A flag, not a count: several signals that arrive before delivery lead to a single handler
  // call.
  bool stopRequested = false;
  bool serviceEnded = false;
  int wakeFd = -1;  // eventfd: a status was sent or the service ended
};

Dispatcher g_dispatcher;

void Wake(int fd) {
  uint64_t one = 1;
  // If the eventfd counter were full, this non-blocking write would fail, but the descriptor is
  // then readable anyway and the loop still wakes.
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

// Reads until the non-blocking descriptor is empty; otherwise poll would return at once again. An
// eventfd needs reads of at least 8 bytes, a signalfd at least one whole signalfd_siginfo.
void Drain(int fd, size_t recordSize) {
  char buffer[512];
  while (read(fd, buffer, recordSize <= sizeof(buffer) ? recordSize : sizeof(buffer)) > 0) {
  }
}

const char* StateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "start pending";
    case SERVICE_STOP_PENDING:
      return "stop pending";
    case SERVICE_RUNNING:
      return "running";
  }
  return "unknown";
}

// The handler to call now for a pending stop, or null. Caller holds the lock.
ServiceControlHandler TakeDeliverableStop(Dispatcher& d) {
  if (!d.stopRequested || !d.acceptsStop || d.handler == nullptr) return nullptr;
  // Cleared under the lock that covered the test, so one request is handed out once; a refused
  // request stays set for the next wake-up.
  d.stopRequested = false;
  return d.handler;
}

// Waits for stop signals and status changes until the service thread ends.
void DispatchControls(Dispatcher& d, int signalFd) {
  pollfd watched[2] = {{signalFd, POLLIN, 0}, {d.wakeFd, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::unique_lock<std::mutex> hold(d.lock);
    if ((watched[0].revents & POLLIN) != 0) {
      Drain(signalFd, sizeof(signalfd_siginfo));
      d.stopRequested = true;
    }
    if ((watched[1].revents & POLLIN) != 0) Drain(d.wakeFd, sizeof(uint64_t));
    // Tested before the stop, so a stop that arrives together with the end of the service is not
    // delivered.
    if (d.serviceEnded) return;
    ServiceControlHandler handler = TakeDeliverableStop(d);
    // The handler may call SetServiceStatus, which takes the same non-recursive lock and would
    // deadlock if it were still held here.
    hold.unlock();
    if (handler != nullptr) handler(SERVICE_CONTROL_STOP);
  }
}

}  // namespace

std::string ServiceStatusNotification(const ServiceStatus& status) {
  std::string text;
  if (status.currentState == SERVICE_RUNNING) text += "READY=1\n";
  if (status.currentState == SERVICE_STOP_PENDING) text += "STOPPING=1\n";
  text += std::string("STATUS=") + StateName(status.currentState) + "\n";
  if (status.waitHint != 0) {
    // Milliseconds become microseconds: 3000 gives 3000000. Widening comes first, since a hint of
    // 5000000 times 1000 no longer fits 32 bits.
    text += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000) + "\n";
  }
  text += "X_NIMBORA_SERVICE_TYPE=" + std::to_string(status.serviceType) + "\n";
  text += "X_NIMBORA_STATE=" + std::to_string(status.currentState) + "\n";
  text += "X_NIMBORA_CONTROLS_ACCEPTED=" + std::to_string(status.controlsAccepted) + "\n";
  text += "X_NIMBORA_EXIT_CODE=" + std::to_string(status.win32ExitCode) + "\n";
  text += "X_NIMBORA_SPECIFIC_EXIT_CODE=" + std::to_string(status.serviceSpecificExitCode) + "\n";
  text += "X_NIMBORA_CHECKPOINT=" + std::to_string(status.checkPoint) + "\n";
  text += "X_NIMBORA_WAIT_HINT=" + std::to_string(status.waitHint);
  return text;
}

bool StartServiceCtrlDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (notifySocket == nullptr || notifySocket[0] == '\0') {
    SetLastError(kErrorNotStartedByManager);
    return false;
  }
  if (serviceName == nullptr || serviceMain == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Dispatcher& d = g_dispatcher;
  {
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.running) {
      SetLastError(ERROR_BUSY);
      return false;
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before the service thread is created, so that it inherits the mask; an unblocked
  // SIGTERM would take its default action and end the process instead of reaching the signalfd.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd < 0 || wakeFd < 0) {
    SetLastError(WinErrorFromErrno(errno));
    if (signalFd >= 0) close(signalFd);
    if (wakeFd >= 0) close(wakeFd);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(d.lock);
    d.running = true;
    d.serviceName = serviceName;
    d.wakeFd = wakeFd;
  }

  std::thread serviceThread;
  try {
    serviceThread = std::thread([&d, serviceMain] {
      serviceMain();
      std::lock_guard<std::mutex> hold(d.lock);
      d.serviceEnded = true;
      Wake(d.wakeFd);
    });
  } catch (const std::system_error& failure) {
    SetLastError(WinErrorFromErrno(failure.code().value()));
  }
  // Not joinable means the thread could not be created; dispatching is skipped, but the state and
  // descriptors are still released below.
  bool started = serviceThread.joinable();
  if (started) {
    DispatchControls(d, signalFd);
    serviceThread.join();
  }

  std::lock_guard<std::mutex> hold(d.lock);
  d.running = false;
  d.handler = nullptr;
  // Reset and closed under one lock, so a late SetServiceStatus from another thread finds -1 and
  // not a closed descriptor.
  d.wakeFd = -1;
  close(signalFd);
  close(wakeFd);
  return started;
}

ServiceStatusHandle RegisterServiceCtrlHandler(const char* serviceName,
                                               ServiceControlHandler handler) {
  Dispatcher& d = g_dispatcher;
  std::lock_guard<std::mutex> hold(d.lock);
  if (!d.running) {
    SetLastError(kErrorNotStartedByManager);
    return nullptr;
  }
  if (serviceName == nullptr || d.serviceName != serviceName) {
    SetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  d.handler = handler;
  return &d.reporter;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = g_dispatcher;
  if (handle != &d.reporter) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int sent = sd_notify(0, ServiceStatusNotification(status).c_str());
  {
    std::lock_guard<std::mutex> hold(d.lock);
    d.acceptsStop = (status.controlsAccepted & SERVICE_ACCEPT_STOP) != 0;
    // Makes the loop test a waiting stop again, now against the new acceptsStop.
    if (d.wakeFd >= 0) Wake(d.wakeFd);
  }
  // sd_notify returns a negative errno on failure and 0 when NOTIFY_SOCKET is unset, so only a
  // positive result counts as sent.
  if (sent <= 0) {
    SetLastError(sent < 0 ? WinErrorFromErrno(-sent) : ERROR_INVALID_FUNCTION);
    return false;
  }
  return true;
}
