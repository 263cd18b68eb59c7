// The clients' own login against the real server after failed logins from
// the same address: the server holds such a login's reply back (up to its
// default limit of 4 s), and the client waits for it instead of giving up
// after its usual 3 s, so one user's typos do not lock out everyone else on
// the machine. The client keeps one process-wide connection, so this file
// holds one scenario.
#include <chrono>
#include <string>

#include "protocol/login.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"
#include "tests/support/frame_client.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

class ClientLoginDelayTest : public BackendTest {};

TEST_P(ClientLoginDelayTest, ARightLoginFromAnAddressThatFailedLatelyGetsIn) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "alice-pw"));
  ASSERT_TRUE(server.AddAccount("bob", "bob-pw"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // Enough wrong passwords from this address for the longest wait.
  FrameClient typist;
  ASSERT_TRUE(typist.ConnectFrom("127.0.0.1", server.port()));
  for (int i = 0; i < 8; ++i) {
    comm_web2vs::Package reply;
    ASSERT_TRUE(typist.Exchange(AuthRequest("alice", "typo " + std::to_string(i)), &reply, 30000));
    ASSERT_FALSE(reply.reply_auth_req().is_ok());
  }
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const int logged_in = login_password("127.0.0.1", server.port(), "bob", "bob-pw", false);
  const std::string output = testing::internal::GetCapturedStdout();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  vs_close();
  EXPECT_EQ(logged_in, 0) << output;
  EXPECT_FALSE(session_token().empty());
  EXPECT_GT(waited, 3.0) << "the server held the reply back for less than the client's usual wait";
}

INSTANTIATE_TEST_SUITE_P(, ClientLoginDelayTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
