// The drive's and uploader's own protocol client against the real server: the
// requests they send, with the results they act on. The client keeps one
// process-wide connection, so this file holds one scenario.
#include <sys/stat.h>

#include "protocol/login.h"
#include "protocol/requests.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

class ClientFlowTest : public BackendTest {};

TEST_P(ClientFlowTest, TheClientsRequestsWorkAgainstTheRealServer) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "alice-pw"));
  ASSERT_TRUE(server.AddAccount("bob", "bob-pw"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_EQ(login_password("127.0.0.1", server.port(), "alice", "alice-pw", false), 0);
  EXPECT_EQ(session_token_lifetime(), 3600);
  const DirIds root{0, 0};

  DirIds docs, drop;
  ASSERT_EQ(req_create_directory(root, L"docs", &docs), 0);
  ASSERT_EQ(req_create_oneway_root(L"drop", &drop), 0);
  EXPECT_EQ(req_create_directory(root, L"docs", &docs), -1450);  // taken
  EXPECT_EQ(req_create_directory(root, L"a\\b", &docs), -1450);  // bad name

  // A content placed as the drive places it, then registered.
  std::string bytes = "the drive's bytes";
  std::string digest = PlaceContent(server.finish_dir(), bytes);
  FileIds file;
  ASSERT_EQ(req_update_file(docs, L"note.txt", static_cast<int64_t>(bytes.size()),
                            reinterpret_cast<const uint8_t*>(digest.data()), &file),
            0);
  EXPECT_EQ(file.pdir_id, docs.dir_id);
  FileIds missing;
  std::string absent = Sha1Of("never placed");
  EXPECT_EQ(req_update_file(docs, L"absent.txt", 12, reinterpret_cast<const uint8_t*>(absent.data()), &missing),
            kUpdateNeedsContent);

  // Listing, status, latest version and the content path the drive opens.
  comm_web2vs::ReplyListDir listing;
  ASSERT_EQ(req_list_dir(root, &listing), 0);
  ASSERT_EQ(listing.subdirs_size(), 2);
  comm_web2vs::DirStruct status;
  ASSERT_EQ(req_dir_status(docs, &status), 0);
  EXPECT_EQ(status.name(), "docs");
  comm_web2vs::VersionInfo latest;
  ASSERT_EQ(req_latest_version(file, &latest), 0);
  EXPECT_EQ(latest.attr().size(), static_cast<int64_t>(bytes.size()));
  wchar_t relative[260];
  ASSERT_EQ(req_content_path(file, relative), 0);
  std::string path = server.finish_dir();
  for (const wchar_t* c = relative; *c; ++c) path += *c == L'\\' ? '/' : static_cast<char>(*c);
  EXPECT_EQ(ReadFileBytes(path), bytes);

  // Rename, then move with and without a target.
  ASSERT_EQ(req_rename_file(file, L"renamed.txt"), 0);
  FileIds other;
  ASSERT_EQ(req_update_file(root, L"target.txt", static_cast<int64_t>(bytes.size()),
                            reinterpret_cast<const uint8_t*>(digest.data()), &other),
            0);
  FileIds moved;
  ASSERT_EQ(req_move_file(file, root, L"moved.txt", &moved), 0);
  EXPECT_EQ(moved.pdir_id, 0);
  EXPECT_EQ(req_latest_version(file, &latest), -2);  // the cached parent is stale now
  ASSERT_EQ(req_move_file(moved, root, L"target.txt", &moved), 0);
  EXPECT_EQ(req_latest_version(other, &latest), -2);  // the replaced target is in the recycle bin
  DirIds moved_dir;
  ASSERT_EQ(req_move_dir(docs, drop, L"docs", &moved_dir), 0);
  ASSERT_EQ(req_rename_dir(moved_dir, L"docs2"), 0);

  int64_t used = -1;
  ASSERT_EQ(req_used_size(&used), 0);
  EXPECT_EQ(used, 2 * static_cast<int64_t>(bytes.size()));  // moved.txt and the binned target

  // Delete: a file into the bin, then its directory.
  ASSERT_EQ(req_del_file(moved), 0);
  EXPECT_EQ(req_del_file(moved), -1450);
  ASSERT_EQ(req_del_dir(moved_dir), 0);
  EXPECT_EQ(req_dir_status(moved_dir, &status), -3);

  // With bob's token the same identifiers are out of reach.
  std::string alice_token = session_token();
  FrameClient bob;
  std::string bob_token;
  ASSERT_TRUE(bob.Connect(server.port()));
  ASSERT_TRUE(Login(bob, "bob", "bob-pw", &bob_token));
  set_session_token(bob_token);
  EXPECT_EQ(req_dir_status(drop, &status), -1);
  EXPECT_EQ(req_rename_dir(drop, L"stolen"), -1);
  set_session_token(alice_token);
  EXPECT_EQ(req_dir_status(drop, &status), 0);
  vs_close();
}

INSTANTIATE_TEST_SUITE_P(, ClientFlowTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
