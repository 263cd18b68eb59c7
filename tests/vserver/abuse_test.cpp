// Peers that try to wear the server down, on loopback against the real
// server: whatever one peer sends, the others are still served promptly.
#include <poll.h>

#include <chrono>
#include <thread>

#include "protocol/errcode.pb.h"
#include "protocol/framing.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

// Logins sent together share nothing with the write lock: while one peer's
// group of failed logins is being hashed, another account's change goes
// through, long before that peer's replies (which leave after its whole
// group) are there.
TEST_F(StoreTest, LoginsSentTogetherDoNotHoldTheWriteLock) {
  constexpr int kLogins = 48;
  std::string group;
  for (int i = 0; i < kLogins; ++i) {
    group += build_frame(AuthRequest("bob", "wrong password " + std::to_string(i)).SerializeAsString());
  }
  FrameClient flood;
  ASSERT_TRUE(flood.Connect(server_.port()));
  ASSERT_TRUE(flood.SendRaw(group));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  cw::Package made = Send(CreateDirRequest(alice_token_, 0, "made meanwhile"));
  EXPECT_TRUE(made.reply_create_directory().is_ok());
  pollfd waiting{flood.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the change waited for the whole group of logins";

  for (int i = 0; i < kLogins; ++i) {
    std::string payload;
    ASSERT_TRUE(flood.ReceivePayload(&payload, 60000)) << i;
    cw::Package reply;
    ASSERT_TRUE(reply.ParseFromString(payload));
    EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_PWD_ERROR) << i;
  }
  // A right password in a group with other requests still logs in.
  std::string token;
  FrameClient again;
  ASSERT_TRUE(again.Connect(server_.port()));
  ASSERT_TRUE(again.SendRaw(build_frame(ListDirRequest(alice_token_, 0).SerializeAsString()) +
                            build_frame(AuthRequest("bob", "bob-pw").SerializeAsString()) +
                            build_frame(CreateDirRequest(alice_token_, 0, "after the login").SerializeAsString())));
  const cw::PackType types[] = {cw::PKG_REPLY_LIST_DIR, cw::PKG_REPLY_AUTH_REQ, cw::PKG_REPLY_CREATE_DIRECTORY};
  for (cw::PackType type : types) {
    std::string payload;
    ASSERT_TRUE(again.ReceivePayload(&payload));
    cw::Package reply;
    ASSERT_TRUE(reply.ParseFromString(payload));
    EXPECT_EQ(reply.type(), type);
    if (type == cw::PKG_REPLY_AUTH_REQ) {
      EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_OK);
    }
    if (type == cw::PKG_REPLY_CREATE_DIRECTORY) {
      EXPECT_TRUE(reply.reply_create_directory().is_ok());
    }
  }
}

}  // namespace
}  // namespace nimbora_test
