/*
 * Checks the dispatcher from its text format up to a full service run. The format test compares
 * notification texts directly, and another test shows that without a notification socket nothing
 * is started. The full run binds a datagram socket in place of systemd's, lets a small service
 * signal its own process, and reads the queued reports after the dispatcher has returned. Results
 * travel from the service through static members, because the callbacks are plain function
 * pointers.
 */
#include "platform/service/service_dispatcher.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winerror.h"

namespace {

using namespace std::chrono_literals;

TEST(ServiceStatusNotificationTest, CarriesSystemdStateAndTheWholeRecord) {
  struct Case {
    uint32_t state;
    uint32_t waitHint;
    const char* head;
  };
  const Case cases[] = {
      {SERVICE_START_PENDING, 3000, "STATUS=start pending\nEXTEND_TIMEOUT_USEC=3000000\n"},
      {SERVICE_RUNNING, 0, "READY=1\nSTATUS=running\n"},
      {SERVICE_STOP_PENDING, 0, "STOPPING=1\nSTATUS=stop pending\n"},
      {SERVICE_STOPPED, 0, "STATUS=stopped\n"},
  };
  for (const Case& c : cases) {
    ServiceStatus status;
    status.currentState = c.state;
    status.waitHint = c.waitHint;
    status.checkPoint = 7;
    status.controlsAccepted = SERVICE_ACCEPT_STOP;
    std::string text = ServiceStatusNotification(status);
    // rfind with position 0 matches only at the very start, so this also proves that no other
    // assignment comes before the expected head.
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    EXPECT_NE(text.find("X_NIMBORA_STATE=" + std::to_string(c.state) + "\n"), std::string::npos);
    EXPECT_NE(text.find("X_NIMBORA_CHECKPOINT=7\n"), std::string::npos);
    EXPECT_NE(text.find("X_NIMBORA_CONTROLS_ACCEPTED=1\n"), std::string::npos);
    // The default type 0x10 is written in decimal.
    EXPECT_NE(text.find("X_NIMBORA_SERVICE_TYPE=16\n"), std::string::npos);
  }
}

TEST(DispatcherTest, OutsideTheServiceManagerNothingRuns) {
  unsetenv("NOTIFY_SOCKET");
  // Static, so that the lambda needs no capture and still converts to a plain function pointer.
  static std::atomic<bool> ran{false};
  EXPECT_FALSE(StartServiceCtrlDispatcher("svc", [] { ran = true; }));
  EXPECT_EQ(GetLastError(), 1063u);
  EXPECT_FALSE(ran);
  // The running check comes before the name check, hence 1063 here and not 1060.
  EXPECT_EQ(RegisterServiceCtrlHandler("svc", [](uint32_t) {}), nullptr);
  EXPECT_EQ(GetLastError(), 1063u);
}

// The whole round under a stand-in notification socket: a stop signal that
// arrives while the service does not accept stop yet waits until it does.
struct Run {
  // Atomic because the handler runs on the dispatcher's thread while Main polls on the service
  // thread.
  static inline std::atomic<int> stopsSeen{0};
  static inline std::atomic<bool> stopEarly{false};
  static inline uint32_t wrongNameError = 0;
  static inline std::atomic<bool> stopped{false};

  static void Handler(uint32_t control) {
    if (control == SERVICE_CONTROL_STOP) {
      ++stopsSeen;
      stopped = true;
    }
  }
  static void Main() {
    if (RegisterServiceCtrlHandler("other", Handler) == nullptr) wrongNameError = GetLastError();
    ServiceStatusHandle handle = RegisterServiceCtrlHandler("svc", Handler);
    ServiceStatus status;
    status.currentState = SERVICE_START_PENDING;
    SetServiceStatus(handle, status);
    kill(getpid(), SIGTERM);  // blocked for every thread, taken by the dispatcher
    // Leaves the dispatcher time to take the signal; the status sent so far accepts no controls,
    // so stopsSeen has to be 0 still.
    std::this_thread::sleep_for(300ms);
    stopEarly = stopsSeen > 0;
    status.currentState = SERVICE_RUNNING;
    status.controlsAccepted = SERVICE_ACCEPT_STOP;
    SetServiceStatus(handle, status);
    // Waits at most 500 times 10 ms, about five seconds; without a stop, Main still returns and
    // the test fails instead of hanging.
    for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    status.currentState = SERVICE_STOPPED;
    SetServiceStatus(handle, status);
  }
};

TEST(DispatcherTest, StopSignalReachesTheHandlerOnceStopIsAccepted) {
  char pattern[] = "/tmp/nsd.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::string socketPath = dir + "/notify";
  // Datagrams keep message borders, so one recv below yields exactly one report.
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  // Bound before the service starts, so the reports queue up here without a reader.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);

  EXPECT_TRUE(StartServiceCtrlDispatcher("svc", Run::Main));
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(Run::wrongNameError, 1060u);
  EXPECT_FALSE(Run::stopEarly) << "stop delivered while start pending";
  EXPECT_EQ(Run::stopsSeen, 1);

  std::vector<std::string> reports;
  char buffer[2048];
  ssize_t got;
  // The dispatcher has joined the service thread by now, so the queue is complete, and
  // MSG_DONTWAIT ends the loop when it is empty.
  while ((got = recv(listener, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
    reports.emplace_back(buffer, static_cast<size_t>(got));
  }
  // One report per SetServiceStatus call in Main; the registrations send nothing.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].rfind("STATUS=start pending", 0), 0u);
  EXPECT_EQ(reports[1].rfind("READY=1\n", 0), 0u);
  EXPECT_EQ(reports[2].rfind("STATUS=stopped", 0), 0u);
  close(listener);
  std::filesystem::remove_all(dir);
}

}  // namespace
