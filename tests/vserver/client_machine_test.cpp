// The protocol client's machine login against the real server: the token it
// composes from the registry value is accepted when the server has the same
// key and the identifier is registered.
#include <cstdlib>

#include "protocol/login.h"
#include "protocol/requests.h"
#include "protocol/transport.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

// The registry stand-in: a REG_SZ value is UTF-16LE code units and a zero unit.
void WriteRegistryValue(const std::string& root, const std::string& text) {
  MakeDirs(root + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft");
  std::string bytes;
  for (char c : text) bytes += {c, '\0'};
  bytes += std::string(2, '\0');
  WriteFileBytes(root + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/NimboraUID", bytes);
}

class ClientMachineTest : public BackendTest {};

TEST_P(ClientMachineTest, MachineLoginReachesTheMachinesAccount) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  ASSERT_TRUE(server.AddMachine("HOST-7", "alice"));
  server.SetMachineKey(kTestMachineKey);
  ASSERT_TRUE(server.Start());

  TempDir registry;
  WriteRegistryValue(registry.path(), "HOST-7");
  setenv("NIMBORA_REGISTRY_ROOT", registry.path().c_str(), 1);
  setenv("NIMBORA_MACHINE_KEY", kTestMachineKey, 1);
  unsetenv("NIMBORA_MACHINE_KEY_FILE");
  ASSERT_EQ(login_machine("127.0.0.1", server.port()), 0);

  DirIds created;
  ASSERT_EQ(req_create_directory(DirIds{0, 0}, L"by-machine", &created), 0);
  FrameClient alice;
  std::string token;
  ASSERT_TRUE(alice.Connect(server.port()));
  ASSERT_TRUE(Login(alice, "alice", "pw", &token));
  cw::Package reply;
  ASSERT_TRUE(alice.Exchange(ListDirRequest(token, 0), &reply));
  ASSERT_EQ(reply.reply_list_dir().subdirs_size(), 1);
  EXPECT_EQ(reply.reply_list_dir().subdirs(0).dir_id(), created.dir_id);
  vs_close();
}

INSTANTIATE_TEST_SUITE_P(, ClientMachineTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
