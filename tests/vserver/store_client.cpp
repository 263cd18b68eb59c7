/*
 * Builds the protobuf request packages of the store operations and provides the fixtures that send
 * them to a running server. Each builder sets the package type together with the member message
 * belonging to it, and puts 0 in the group fields it fills, so a test supplies only tokens,
 * identifiers and names. BackendTest first binds the server to the run's store; StoreTest then
 * adds accounts, starts the process, connects and logs in, in that order. Send carries the
 * requests of MakeDir, PutFile and List, which check for success themselves.
 */
#include "tests/vserver/store_client.h"

#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"

namespace nimbora_test {

cw::Package ListDirRequest(const std::string& token, int64_t dir_id, int option) {
  cw::Package p;
  p.set_type(cw::PKG_LIST_DIR);
  auto* r = p.mutable_list_dir();
  r->set_token(token);
  r->set_grp_id(0);
  r->set_dir_id(dir_id);
  // The default argument 3 leaves the field unset, so such a request goes out without it; 0, which
  // asks for the directory's own record, is set explicitly.
  if (option != 3) r->set_option(option);
  return p;
}

cw::Package FileVersionsRequest(const std::string& token, int64_t file_id) {
  cw::Package p;
  p.set_type(cw::PKG_FILE_ALL_VERSION);
  auto* r = p.mutable_file_all_version_req();
  r->set_token(token);
  r->set_fileid(file_id);
  r->set_group_id(0);
  return p;
}

// Registers content by size and digest and carries no bytes, so the content has to be placed
// beforehand. Optional fields such as modify_time and create_only stay unset; a test that needs
// them sets them on the returned package.
cw::Package UpdateFileRequest(const std::string& token, int64_t dir_id, const std::string& name, int64_t size,
                              const std::string& digest) {
  cw::Package p;
  p.set_type(cw::PKG_UPDATE_FILE);
  auto* r = p.mutable_update_file();
  r->set_token(token);
  r->set_pdirid(dir_id);
  r->set_file_name(name);
  r->set_size(size);
  r->set_hash(digest);
  r->set_group_id(0);
  return p;
}

cw::Package CreateDirRequest(const std::string& token, int64_t parent_id, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_CREATE_DIRECTORY);
  auto* r = p.mutable_create_directory();
  r->set_token(token);
  r->set_dir_name(name);
  r->set_parent_dirid(parent_id);
  r->set_group_id(0);
  return p;
}

cw::Package CreateOnewayRequest(const std::string& token, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_CREATE_ONEWAY_ROOT);
  p.mutable_create_oneway_root()->set_token(token);
  p.mutable_create_oneway_root()->set_dir_name(name);
  return p;
}

cw::Package DelFileRequest(const std::string& token, int64_t file_id, bool permanent) {
  cw::Package p;
  p.set_type(cw::PKG_DEL_FILE);
  auto* r = p.mutable_del_file();
  r->set_token(token);
  r->set_file_id(file_id);
  r->set_grp_id(0);
  // Set only when true, so an ordinary deletion carries no flag at all.
  if (permanent) r->set_permanent(true);
  return p;
}

cw::Package DelDirRequest(const std::string& token, int64_t dir_id, bool permanent) {
  cw::Package p;
  p.set_type(cw::PKG_DEL_DIR);
  auto* r = p.mutable_del_dir();
  r->set_token(token);
  r->set_dir_id(dir_id);
  r->set_grp_id(0);
  if (permanent) r->set_permanent(true);
  return p;
}

cw::Package RenameFileRequest(const std::string& token, int64_t file_id, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_RENAME_FILE);
  auto* r = p.mutable_rename_file();
  r->set_token(token);
  r->set_fileid(file_id);
  r->set_group_id(0);
  r->set_filename(name);
  return p;
}

cw::Package RenameDirRequest(const std::string& token, int64_t dir_id, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_RENAME_DIR);
  auto* r = p.mutable_rename_dir();
  r->set_token(token);
  r->set_dirid(dir_id);
  r->set_group_id(0);
  r->set_dirname(name);
  return p;
}

cw::Package MoveFileRequest(const std::string& token, int64_t file_id, int64_t new_parent, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_MOVE_FILE);
  auto* r = p.mutable_move_file();
  r->set_token(token);
  r->set_file_id(file_id);
  r->set_grp_id(0);
  r->set_new_pdir_id(new_parent);
  r->set_new_grp_id(0);
  // The name is set on every move, so a caller that wants to keep it has to pass the old name
  // again.
  r->set_new_name(name);
  return p;
}

cw::Package MoveDirRequest(const std::string& token, int64_t dir_id, int64_t new_parent, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_MOVE_DIR);
  auto* r = p.mutable_move_dir();
  r->set_token(token);
  r->set_dir_id(dir_id);
  r->set_grp_id(0);
  r->set_new_pdir_id(new_parent);
  r->set_new_grp_id(0);
  r->set_new_name(name);
  return p;
}

cw::Package UsedSizeRequest(const std::string& token) {
  cw::Package p;
  p.set_type(cw::PKG_GET_INFO_BY_CATEGORY);
  auto* r = p.mutable_get_info_by_category();
  r->set_token(token);
  r->set_grp_id(0);
  r->set_category(3);
  return p;
}

cw::Package CheckTokenRequest(const std::string& token) {
  cw::Package p;
  p.set_type(cw::PKG_CHECK_TOKEN_REQ);
  p.mutable_check_token_req()->set_token(token);
  return p;
}

cw::Package UpdateTokenRequest(const std::string& token) {
  cw::Package p;
  p.set_type(cw::PKG_UPDATE_TOKEN);
  p.mutable_update_token()->set_token(token);
  return p;
}

void BackendTest::SetUp() { UseBackend(&server_); }

void BackendTest::UseBackend(VServerProcess* server) {
  std::string error;
  if (UseStoreBackend(GetParam(), server, &error)) return;
  // FAIL returns from this function, so the skip below is reached only where PostgreSQL may be
  // absent. Both macros leave this function alone and not its caller.
  if (PostgresMustWork()) FAIL() << "no PostgreSQL for the server: " << error;
  GTEST_SKIP() << "no PostgreSQL for the server (CI runs it): " << error;
}

std::string BackendTestName(const ::testing::TestParamInfo<StoreBackend>& info) {
  return StoreBackendName(info.param);
}

void PrintTo(StoreBackend backend, std::ostream* out) { *out << StoreBackendName(backend); }

void StoreTest::SetUp() {
  BackendTest::SetUp();
  // A skip or fatal failure in the base only ended that call; without this check the set-up would
  // go on with a server that has no store.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(server_.AddAccount("alice", "alice-pw"));
  ASSERT_TRUE(server_.AddAccount("bob", "bob-pw"));
  server_.SetExtraArgs(serve_args_);
  std::string error;
  ASSERT_TRUE(server_.Start(&error)) << error;
  ASSERT_TRUE(alice_.Connect(server_.port()));
  ASSERT_TRUE(bob_.Connect(server_.port()));
  ASSERT_TRUE(Login(alice_, "alice", "alice-pw", &alice_token_));
  ASSERT_TRUE(Login(bob_, "bob", "bob-pw", &bob_token_));
}

// A null client means alice's connection. A reply's type is its request's type plus one, and that
// is checked here, but a refusal passes: is_ok is the caller's to check. The checks do not stop
// the test, so after a failed exchange the caller still gets a reply, perhaps an empty one.
cw::Package StoreTest::Send(const cw::Package& request, FrameClient* client) {
  cw::Package reply;
  EXPECT_TRUE((client ? client : &alice_)->Exchange(request, &reply)) << server_.Log();
  EXPECT_EQ(reply.type(), request.type() + 1);
  return reply;
}

// A refusal is recorded but does not stop the test, so the value returned then is not the
// identifier of a new directory.
int64_t StoreTest::MakeDir(int64_t parent, const std::string& name) {
  cw::Package reply = Send(CreateDirRequest(alice_token_, parent, name));
  EXPECT_TRUE(reply.reply_create_directory().is_ok()) << name;
  return reply.reply_create_directory().dir().dirid();
}

// Places the bytes first, since the request names them only by digest and size: "hello" is
// registered with size 5. A second call with the same directory and name adds a version and
// returns the same identifier.
int64_t StoreTest::PutFile(int64_t dir, const std::string& name, const std::string& bytes) {
  std::string digest = PlaceContent(server_.finish_dir(), bytes);
  cw::Package reply = Send(UpdateFileRequest(alice_token_, dir, name, static_cast<int64_t>(bytes.size()), digest));
  EXPECT_TRUE(reply.reply_update_file().is_ok()) << name;
  return reply.reply_update_file().file().fileid();
}

cw::ReplyListDir StoreTest::List(int64_t dir) {
  cw::Package reply = Send(ListDirRequest(alice_token_, dir));
  EXPECT_TRUE(reply.reply_list_dir().is_ok());
  return reply.reply_list_dir();
}

}  // namespace nimbora_test
