/*
 * Turns termination signals into console events. StartConsoleSignalThread blocks the signals and
 * starts a thread that collects them with sigwait and calls the registered handler; a signal with
 * no handler, or one the handler declines, ends the process. The thread must be started before
 * SetConsoleCtrlHandler can succeed.
 */
#include "svr_src/console_control.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/winerror.h"

namespace {

std::atomic<ConsoleCtrlHandler> g_handler{nullptr};
std::atomic<bool> g_threadRunning{false};

sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

DWORD EventOfSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    default:
      return CTRL_SHUTDOWN_EVENT;
  }
}

// The default action of a signal nobody handled: ends the process.
[[noreturn]] void TakeDefaultAction(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // The signal is blocked in this thread, so without unblocking it raise would only leave it
  // pending.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  // Reached only if raise returns; SIGTERM, which is 15, then gives exit status 143.
  _exit(128 + signal);
}

void WaitForSignals() {
  const sigset_t set = ConsoleSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    ConsoleCtrlHandler handler = g_handler.load();
    if (handler == nullptr || !handler(EventOfSignal(signal))) TakeDefaultAction(signal);
  }
}

}  // namespace

bool StartConsoleSignalThread() {
  if (g_threadRunning) return true;
  sigset_t set = ConsoleSignals();
  sigset_t previous;
  // New threads inherit the mask, so blocking comes before the thread is created. Threads already
  // running keep their own masks and could still take the signals, so this belongs ahead of them.
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  try {
    std::thread(WaitForSignals).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  g_threadRunning = true;
  return true;
}

BOOL SetConsoleCtrlHandler(ConsoleCtrlHandler handler, BOOL add) {
  if (!g_threadRunning) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (add) {
    g_handler = handler;
  } else if (g_handler.load() == handler) {
    g_handler = nullptr;
  }
  return TRUE;
}
