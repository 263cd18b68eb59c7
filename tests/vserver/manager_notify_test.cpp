// "NimboraVSService serve" under a Type=notify unit: READY=1 once it listens
// (with the addresses in STATUS), STOPPING=1 when SIGTERM ends it, sent to the
// datagram socket that NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

// Plays the service manager's end of the notify protocol. The socket has to be bound before the
// server starts, since a datagram can only be sent to a path that already exists. Each Receive
// takes one datagram, so the test reads the messages in the order they were sent.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A constructor cannot hold gtest's fatal assertions, so the result is kept for the test to
    // check through bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    // Closing a Unix socket leaves its file behind, so the path is removed as well.
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, or "" after timeout_ms.
  std::string Receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ManagerNotifyTest : public BackendTest {};

TEST_P(ManagerNotifyTest, ReadyAfterListeningAndStoppingOnTerm) {
  VServerProcess& server = server_;
  const std::string path = server.root_dir() + "/notify.sock";
  NotifySocket manager(path);
  ASSERT_TRUE(manager.bound());
  // Set before Start, because a process gets its environment when it is launched.
  server.SetEnv("NOTIFY_SOCKET", path);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  const std::string ready = manager.Receive(10000);
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=listening on 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << ready;
  // Here the wait has to run out: a second datagram within 200 ms fails the test.
  EXPECT_EQ(manager.Receive(200), "") << "nothing more while serving";

  ASSERT_TRUE(server.Stop()) << server.Log();
  EXPECT_NE(manager.Receive(5000).find("STOPPING=1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, ManagerNotifyTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
