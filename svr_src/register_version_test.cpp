// A registration whose reply is lost with its connection: the drive asks the
// server (a listing of the parent, on a new connection) whether the version
// was stored, instead of reporting stored bytes as failed; bytes the listing
// does not show stay failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/login.h"
#include "protocol/peer_session.h"
#include "protocol/requests.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"

namespace {

using namespace comm_web2vs;

std::string ListingWith(const std::string& name, int64_t size, const std::string& hash) {
  ReplyListDir reply;
  reply.set_is_ok(true);
  FileStruct* file = reply.add_subfiles();
  file->set_file_id(41);
  file->set_grp_id(0);
  file->set_pdir_id(0);
  file->set_version(2);
  file->set_size(size);
  file->set_hash(hash);
  file->set_special_type(0);
  file->set_is_del(false);
  file->set_action_id(0);
  file->set_finish_id(0);
  file->set_time(1.0);
  file->set_name(name);
  return ReplyFrame(PKG_REPLY_LIST_DIR, reply);
}

TEST(RegisterVersion, ALostReplyIsSettledByTheParentsListing) {
  const uint8_t digest[kSha1DigestSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const std::string ours(reinterpret_cast<const char*>(digest), kSha1DigestSize);
  const struct {
    const char* name;
    std::string listed;  // the listing the second connection gives
    int expected;
  } cases[] = {
      {"stored", ListingWith("F.TXT", 7, ours), 0},
      {"other bytes", ListingWith("f.txt", 7, std::string(20, 'z')), -1},
      {"not listed", ListingWith("g.txt", 7, ours), -1},
  };
  for (const auto& c : cases) {
    ClearIdCaches();
    std::vector<Package> seen;
    ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
        [&](PeerConnection& connection) {
          Package request;
          if (!connection.ReadRequest(&request)) return;
          connection.Write(AuthReply("T-1"));
          if (!connection.ReadRequest(&request)) return;
          seen.push_back(request);
          connection.Close();  // the reply to the registration is lost
        },
        AnswerEach({{AuthReply("T-2")}, {c.listed}}, &seen)});
    testing::internal::CaptureStdout();
    ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
    int result = RegisterVersion(L"\\sync\\f.txt", 7, digest);
    testing::internal::GetCapturedStdout();
    vs_close();
    ASSERT_TRUE(peer.WaitDone()) << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    ASSERT_GE(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].type(), PKG_UPDATE_FILE) << c.name;
    EXPECT_EQ(seen.back().type(), PKG_LIST_DIR) << c.name << ": the registration is not sent again";
    FileIds ids;
    EXPECT_EQ(LookupFileIds(L"\\sync\\f.txt", &ids), c.expected == 0) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(ids.file_id, 41) << c.name;
    }
  }
}

}  // namespace
