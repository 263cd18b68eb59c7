// Test-side helpers: a running server with two accounts and the store
// requests built as the clients build them, sent over a FrameClient.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol/commweb2vs.pb.h"
#include "tests/support/content_file.h"
#include "tests/support/frame_client.h"
#include "tests/support/store_backend.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {

namespace cw = comm_web2vs;


cw::Package ListDirRequest(const std::string& token, int64_t dir_id, int option = 3);
cw::Package FileVersionsRequest(const std::string& token, int64_t file_id);
cw::Package UpdateFileRequest(const std::string& token, int64_t dir_id, const std::string& name, int64_t size,
                              const std::string& digest);
cw::Package CreateDirRequest(const std::string& token, int64_t parent_id, const std::string& name);
cw::Package CreateOnewayRequest(const std::string& token, const std::string& name);
cw::Package DelFileRequest(const std::string& token, int64_t file_id, bool permanent = false);
cw::Package DelDirRequest(const std::string& token, int64_t dir_id, bool permanent = false);
cw::Package RenameFileRequest(const std::string& token, int64_t file_id, const std::string& name);
cw::Package RenameDirRequest(const std::string& token, int64_t dir_id, const std::string& name);
cw::Package MoveFileRequest(const std::string& token, int64_t file_id, int64_t new_parent, const std::string& name);
cw::Package MoveDirRequest(const std::string& token, int64_t dir_id, int64_t new_parent, const std::string& name);
cw::Package UsedSizeRequest(const std::string& token);
cw::Package CheckTokenRequest(const std::string& token);
cw::Package UpdateTokenRequest(const std::string& token);

// A test run once on each store backend, its name ending in /sqlite or
// /postgresql (INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(
// kEveryStoreBackend), BackendTestName) in the test's file). server_ is set
// to an empty store of the run's backend, not started. A PostgreSQL run
// without a cluster skips with the reason, and fails in CI.
class BackendTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override;
  // Sets a server of the test to an empty store of the run's backend, or
  // skips or fails the test: a caller returns when IsSkipped() or
  // HasFatalFailure().
  void UseBackend(VServerProcess* server);

  VServerProcess server_;
};

std::string BackendTestName(const ::testing::TestParamInfo<StoreBackend>& info);
// How GoogleTest prints a run's backend.
void PrintTo(StoreBackend backend, std::ostream* out);

// A server with accounts "alice" and "bob" and a logged-in client for each.
class StoreTest : public BackendTest {
 protected:
  void SetUp() override;
  // More "serve" options for the fixture's server (set in a constructor).
  std::vector<std::string> serve_args_;

  // Sends a request on alice's connection (or the given one) and returns the reply.
  cw::Package Send(const cw::Package& request, FrameClient* client = nullptr);
  // Helpers that expect success and return the new identifier.
  int64_t MakeDir(int64_t parent, const std::string& name);
  int64_t PutFile(int64_t dir, const std::string& name, const std::string& bytes);
  cw::ReplyListDir List(int64_t dir);

  FrameClient alice_;
  FrameClient bob_;
  std::string alice_token_;
  std::string bob_token_;
};

}  // namespace nimbora_test
