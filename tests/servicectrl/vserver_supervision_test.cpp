// The service controller with the real version server: started by the
// service with {"runbyservice"} from the program directory, it reads its
// settings there, registers on the control socket, serves clients, and ends
// cleanly when a stop command sends it "quit".
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "tests/support/frame_client.h"
#include "tests/support/vserver_process.h"

namespace servicetest {
namespace {

// Connected sockets bound at path (the accepted side of a pipe connection
// carries the socket's name), from the kernel's table of Unix sockets.
size_t ConnectedSocketsAt(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path && state == "03") ++count;
  }
  return count;
}

// The first port of the server's port file (one "port" or "address:port" a
// line); 0 while the file is not complete.
uint16_t ReadPort(const std::string& portFile) {
  std::string text = ReadWholeFile(portFile);
  size_t end = text.find('\n');
  if (end == std::string::npos) return 0;
  std::string line = text.substr(0, end);
  size_t colon = line.rfind(':');
  std::string digits = colon == std::string::npos ? line : line.substr(colon + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(digits));
}

TEST(VersionServerSupervisionTest, ServiceStartsRegistersServesAndStopsTheRealServer) {
  if (!PathExists(NIMBORA_VSSERVICE_PATH)) {
    GTEST_SKIP() << "NimboraVSService is not built yet (" << NIMBORA_VSSERVICE_PATH << ")";
  }
  ServiceSandbox sandbox;
  std::string dataDir = sandbox.root() + "/data";
  std::string finishDir = sandbox.root() + "/finish";
  std::string portFile = sandbox.root() + "/vs.port";
  mkdir(dataDir.c_str(), 0755);
  mkdir(finishDir.c_str(), 0755);
  CopyExecutable(NIMBORA_VSSERVICE_PATH, sandbox.programDir() + "/NimboraVSService");

  nimbora_test::VServerProcess admin;
  admin.SetDataDir(dataDir);
  admin.SetFinishDir(finishDir);
  ASSERT_TRUE(admin.AddAccount("alice", "alice-secret-1"));
  {
    std::ofstream conf(sandbox.programDir() + "/NimboraVSService.conf");
    conf << "# written by the test\nlisten = 127.0.0.1:0\ndata = " << dataDir
         << "\nfinish = " << finishDir << "\nport-file = " << portFile << "\n";
  }

  BackgroundProcess& service = sandbox.StartService();
  ASSERT_TRUE(WaitFor([&] { return ReadPort(portFile) != 0; }, 20000ms))
      << "the version server did not start with its settings: "
      << ReadWholeFile(sandbox.root() + "/service.err") << " port file: " << ReadWholeFile(portFile);
  ASSERT_TRUE(WaitFor([&] { return ConnectedSocketsAt(sandbox.pipePath()) == 1; }, 20000ms))
      << "the version server did not register on the control socket";
  std::vector<ProcessInfo> children = ChildrenOf(service.pid());
  ASSERT_EQ(CountNamed(children, "NimboraVSService"), 1u);
  pid_t vsPid = 0;
  for (const ProcessInfo& child : children) {
    if (child.exeName == "NimboraVSService") vsPid = child.pid;
  }
  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(vsPid) + "/cmdline"),
            std::string("runbyservice\0", 13));

  nimbora_test::FrameClient client;
  ASSERT_TRUE(client.Connect(ReadPort(portFile)));
  std::string token;
  ASSERT_TRUE(nimbora_test::Login(client, "alice", "alice-secret-1", &token));
  EXPECT_FALSE(token.empty());

  ASSERT_TRUE(sandbox.SendCommand(R"({"do":"stop","ss":["NimboraVSService"]})"));
  EXPECT_TRUE(WaitFor([&] { return !IsAliveNotZombie(vsPid); }, 20000ms))
      << "the version server did not end on quit";
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_NE(ReadWholeFile(sandbox.root() + "/service.err").find("NimboraVSService: stopped"),
            std::string::npos)
      << "no clean end: " << ReadWholeFile(sandbox.root() + "/service.err");
  EXPECT_EQ(CountNamed(ChildrenOf(service.pid()), "NimboraWSService"), 1u)
      << "the stop listed only the version server";

  // What the supervised server stored is intact for the next run.
  nimbora_test::VServerProcess again;
  again.SetDataDir(dataDir);
  again.SetFinishDir(finishDir);
  ASSERT_TRUE(again.Start());
  nimbora_test::FrameClient second;
  ASSERT_TRUE(second.Connect(again.port()));
  EXPECT_TRUE(nimbora_test::Login(second, "alice", "alice-secret-1", &token));
}

}  // namespace
}  // namespace servicetest
