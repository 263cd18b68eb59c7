// The real `nimbora` program: its command line, usage text, exit codes, the
// choice between password and machine login, and (where FUSE is available)
// whole mounts ended by the console signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace {

using nimbora_test::ReadFileBytes;
using nimbora_test::TempDir;

// Compared with the whole of stderr, so a change to the program's usage text, even in spacing,
// must be repeated here. The default account is spliced in from the build settings.
const char kUsageText[] =
    "nimbora.exe\n"
    "  /f FinishDirectory (ex. /f c:\\finish)\n"
    "  /t TempDirectory (ex. /t c:\\temp)\n"
    "  /l DriveLetter (ex. /l m)\n"
    "  /s vs_ip (ex. /s 127.0.0.1)\n"
    "  /p vs_port (ex. /p 8887)\n"
    "  /q vs_client_port (ex. /p 8886)\n"
    "  /u account (ex. /u " NIMBORA_DEFAULT_ACCOUNT ")\n"
    "  /c password (ex. /c 480975)\n"
    "  /m mount mode (ex. /m 1)\n";

constexpr const char* kPassword = "cmdline-password";

// What one finished run left behind. The tests tell failures with the same exit code apart by the
// text in out and err.
struct ProgramRun {
  int exitCode;
  std::string out;
  std::string err;
};

// A port on 127.0.0.1 where nothing listens (taken from a closed listener).
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, which makes bind pick a free port; getsockname then reads the choice
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // The port is held in network byte order and must be converted before it is put on a command
  // line.
  return ntohs(address.sin_port);
}

// Runs the built program as a child process, with a temporary directory of its own for each test.
// The server is not running until a test calls StartServer, so the command-line tests work without
// one.
class CommandLineTest : public testing::Test {
 protected:
  // Runs the program to its end and collects its output. The caller's variables come first, then a
  // registry root inside the temporary directory, so a machine login reads only what the test has
  // put there.
  ProgramRun Nimbora(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("NIMBORA_REGISTRY_ROOT=" + temp_.Sub("registry", true));
    env.push_back("PATH=/usr/bin:/bin");
    // Numbered by run, so a later run in the same test does not overwrite the output of an earlier
    // one.
    std::string out = temp_.Sub("out" + std::to_string(runs_));
    std::string err = temp_.Sub("err" + std::to_string(runs_));
    ++runs_;
    int code = nimbora_test::RunProgram(NIMBORA_DRIVE_PATH, args, env, "", out, err, 60000);
    return ProgramRun{code, ReadFileBytes(out), ReadFileBytes(err)};
  }

  // The server reads contents from the drive's finish directory.
  void StartServer() {
    // The directory, key and account are all set before Start. The mount test passes this same
    // "finish" directory to the drive with /f.
    server_.SetFinishDir(temp_.Sub("finish", true));
    server_.SetMachineKey(nimbora_test::kTestMachineKey);
    ASSERT_TRUE(server_.AddAccount("alice", kPassword));
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }

  // Valid only after StartServer.
  std::string Port() { return std::to_string(server_.port()); }

  TempDir temp_{"nimbora-cmdline"};
  nimbora_test::VServerProcess server_;
  int runs_ = 0;
};

// Options are read as name and value pairs. A missing value ("/f" alone, or "/s" at the end) gives
// the usage text, while a complete pair with an unknown name is reported by that name.
TEST_F(CommandLineTest, UsageAndUnknownOptionsStopBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, kUsageText},
      {{"/f"}, kUsageText},
      {{"/p", "1", "/s"}, kUsageText},
      {{"/x", "1"}, "unknown command: /x\n"},
      {{"/p", "1", "--help", "1"}, "unknown command: --help\n"},
      // The version switch counts only alone.
      {{"/vx"}, kUsageText},
      {{"/v", "1"}, "unknown command: /v\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = Nimbora(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.err;
    EXPECT_EQ(run.err, c.err);
    // A failed connection writes its message to stdout, as the port test below relies on, so an
    // empty stdout shows that none was tried.
    EXPECT_EQ(run.out, "") << "no connection attempt";
  }
  // The value is 301 characters long, the slash plus 300 letters. Only the option's name is
  // required in the message, not its exact wording.
  ProgramRun tooLong = Nimbora({"/f", "/" + std::string(300, 'f')});
  EXPECT_EQ(tooLong.exitCode, 2);
  EXPECT_NE(tooLong.err.find("/f"), std::string::npos) << tooLong.err;
  EXPECT_EQ(tooLong.out, "");
}

// A slash, a dash and a double dash are all accepted, and the short form in either case.
TEST_F(CommandLineTest, VersionSwitchAlonePrintsTheBuildVersion) {
  for (const char* sw : {"/v", "-V", "--version"}) {
    ProgramRun run = Nimbora({sw});
    EXPECT_EQ(run.exitCode, 0) << sw;
    EXPECT_EQ(run.out, std::string("nimbora ") + NIMBORA_VERSION + "\n") << sw;
    EXPECT_EQ(run.err, "") << sw;
  }
}

// Each row names a good port first and, except in the first row, an unusable value after it. The
// message must still name the good port: 70000 (above 65535) and "abc" do not replace it, and a
// client port of 0 does not stop the run. Exit code 1 instead of 2 shows that the command line was
// accepted and the login was reached.
TEST_F(CommandLineTest, PortOptionsAndOutOfRangeValues) {
  // Nothing answers on this port, so each run ends at the connection.
  const std::string port = std::to_string(UnusedPort());
  const std::string refused = "ip='127.0.0.1:" + port + "' may be invalid";
  const std::vector<std::vector<std::string>> cases = {
      {"/port", port, "/c", "x"},
      {"/p", port, "/P", "70000"},
      {"/p", port, "/p", "abc"},
      {"-P", port, "/q", "0"},
  };
  for (const auto& args : cases) {
    ProgramRun run = Nimbora(args);
    EXPECT_EQ(run.exitCode, 1) << args[0] << " " << args[2];
    EXPECT_NE(run.out.find(refused), std::string::npos) << run.out;
  }
}

// Every run here exits with 1, so the text decides which path was taken: "Auth Fail!" marks a
// refused password login, "Get reg val fail!" a machine login without its identity, and "Mount
// point error" a login that succeeded. The runs without a registry identity must come before the
// one that creates it.
TEST_F(CommandLineTest, PasswordLoginMachineMarkerAndEnvironmentPassword) {
  StartServer();
  // A path that does not exist lets a successful login be seen without FUSE: the program gets as
  // far as the mount and fails there.
  const std::string missingMount = temp_.path() + "/no-such-mount-point";

  // A wrong password: the server refuses, no mount.
  ProgramRun wrong = Nimbora({"/p", Port(), "/u", "alice", "/c", "wrong"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.out.find("Auth Fail!"), std::string::npos) << wrong.out;

  // No /c and no NIMBORA_PASSWORD: nothing is built in, the login fails.
  ProgramRun none = Nimbora({"/p", Port(), "/u", "alice"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.out.find("Auth Fail!"), std::string::npos) << none.out;

  // The password from the environment logs in; the mount then fails.
  ProgramRun fromEnv = Nimbora({"/p", Port(), "/u", "alice", "/l", missingMount},
                        {std::string("NIMBORA_PASSWORD=") + kPassword});
  EXPECT_EQ(fromEnv.exitCode, 1);
  EXPECT_EQ(fromEnv.out.find("Auth Fail!"), std::string::npos) << fromEnv.out;
  // This message is printed for a mount result, so it proves that the login was passed.
  EXPECT_EQ(fromEnv.err, "Mount point error\n");

  // The one-character marker takes the machine login, which needs NimboraUID.
  const std::string marker = NIMBORA_MACHINE_LOGIN_MARKER;
  ProgramRun machine = Nimbora({"/p", Port(), "/u", "alice", "/c", marker});
  EXPECT_EQ(machine.exitCode, 1);
  // Error 2 is the Windows code for "file not found": the registry root exists but does not hold
  // the value yet.
  EXPECT_NE(machine.out.find("Get reg val fail! error=2"), std::string::npos) << machine.out;
  EXPECT_EQ(machine.out.find("Auth Fail!"), std::string::npos) << machine.out;

  // A longer password that merely starts with the marker is a password.
  ProgramRun longer = Nimbora({"/p", Port(), "/u", "alice", "/c", marker + "x"});
  EXPECT_EQ(longer.exitCode, 1);
  EXPECT_NE(longer.out.find("Auth Fail!"), std::string::npos) << longer.out;
  EXPECT_EQ(longer.out.find("Get reg val fail!"), std::string::npos) << longer.out;

  // With the machine identity in the registry and the shared key, the machine
  // login succeeds and the program goes on to the mount.
  ASSERT_TRUE(server_.AddMachine("machine-7", "alice"));
  // The registry is kept as a directory tree: each key is a directory below the root and each
  // value a file in it.
  std::string key = temp_.Sub("registry", true) + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft";
  ASSERT_TRUE(nimbora_test::MakeDirs(key));
  std::string uid;
  // Builds the value as UTF-16 little-endian, each ASCII character followed by a zero byte, plus a
  // two-byte terminator: 9 characters give 18 + 2 = 20 bytes.
  for (char c : std::string("machine-7")) uid += std::string{c, '\0'};
  uid += std::string(2, '\0');
  ASSERT_TRUE(nimbora_test::WriteFileBytes(key + "/NimboraUID", uid));
  ProgramRun machineOk = Nimbora({"/p", Port(), "/c", marker, "/l", missingMount},
                          {std::string("NIMBORA_MACHINE_KEY=") + nimbora_test::kTestMachineKey});
  EXPECT_EQ(machineOk.exitCode, 1);
  EXPECT_EQ(machineOk.err, "Mount point error\n") << machineOk.out;
}

// Looks for the path as a whole field by including the spaces around it, so "/a/mnt" does not
// match an entry for "/a/mnt2". The path itself must hold no space, since the kernel writes one as
// \040 in this table.
bool IsMounted(const std::string& mountPoint) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
  }
  return false;
}

// Mounts, uses the drive and ends it with a signal, once for each signal. The three rounds share
// one server and one finish directory, so what the first round stores must survive the unmount and
// the next program start.
TEST_F(CommandLineTest, MountsUntilAConsoleSignalAndEndsWithSuccess) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    // A skip could go unnoticed in CI, so a missing device is a failure there and a skip
    // elsewhere.
    if (std::getenv("CI") != nullptr) FAIL() << "/dev/fuse is not usable";
    GTEST_SKIP() << "/dev/fuse is not usable here";
  }
  StartServer();
  const std::string mountPoint = temp_.Sub("mnt", true);
  const std::string finish = temp_.Sub("finish", true);
  const std::string tmp = temp_.Sub("tmp", true);
  // SIGINT is Ctrl+C, SIGHUP the console closing, SIGTERM log-off/shutdown.
  int round = 0;
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = temp_.Sub("mount.out" + std::to_string(round));
    const std::string err = temp_.Sub("mount.err" + std::to_string(round));
    // Started without waiting, unlike Nimbora(), because the program keeps running for as long as
    // the drive is mounted. /d also turns the call trace on during the test.
    pid_t pid = nimbora_test::SpawnProgram(
        NIMBORA_DRIVE_PATH,
        {"/p", Port(), "/u", "alice", "/c", kPassword, "/l", mountPoint, "/f", finish, "/t", tmp,
         "/d", temp_.Sub("trace.txt")},
        {"PATH=/usr/bin:/bin"}, out, err);
    ASSERT_GT(pid, 0);
    bool mounted = false;
    // Polls up to 200 times at 50 ms, about 10 seconds, and stops as soon as the mount appears.
    for (int i = 0; i < 200 && !mounted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      mounted = IsMounted(mountPoint);
    }
    if (!mounted) {
      // The child is killed and waited for before the test returns, so it does not outlive the
      // temporary directory it uses.
      kill(pid, SIGKILL);
      nimbora_test::WaitForExit(pid, 10000);
      if (std::getenv("CI") != nullptr) FAIL() << "no mount: " << ReadFileBytes(err);
      GTEST_SKIP() << "cannot mount here: " << ReadFileBytes(err);
    }
    // The drive answers through the mount: the root holds the two folders,
    // and a file written, patched in place and cut there reads back.
    EXPECT_EQ(access((mountPoint + "/sync").c_str(), F_OK), 0);
    EXPECT_EQ(access((mountPoint + "/oneway").c_str(), F_OK), 0);
    if (round == 0) {
      const std::string file = mountPoint + "/sync/edited.txt";
      EXPECT_TRUE(nimbora_test::WriteFileBytes(file, "hello, mount"));
      EXPECT_EQ(ReadFileBytes(file), "hello, mount");
      {
        // Opening for both reading and writing keeps the existing content. Two bytes at offset 1
        // turn "hello" into "hEYlo", and the inner block closes the stream, which flushes it,
        // before the file is read back.
        std::fstream patch(file, std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(1);
        patch.write("EY", 2);
      }
      EXPECT_EQ(ReadFileBytes(file), "hEYlo, mount");
      // Cuts "hEYlo, mount" to its first 5 bytes.
      EXPECT_EQ(truncate(file.c_str(), 5), 0);
      EXPECT_EQ(ReadFileBytes(file), "hEYlo");
    } else {
      // A later mount sees what the first one stored.
      EXPECT_EQ(ReadFileBytes(mountPoint + "/sync/edited.txt"), "hEYlo");
    }
    ++round;

    ASSERT_EQ(kill(pid, signal), 0);
    auto code = nimbora_test::WaitForExit(pid, 20000);
    // No value means the program did not end in time. It is killed and waited for first, because
    // the assertion below leaves the test at once.
    if (!code) {
      kill(pid, SIGKILL);
      nimbora_test::WaitForExit(pid, 10000);
    }
    ASSERT_TRUE(code.has_value()) << "still running after the signal";
    EXPECT_EQ(*code, 0) << ReadFileBytes(err);
    // A clean end also writes to stderr: this is the message for mount result 0.
    EXPECT_EQ(ReadFileBytes(err), "Success\n");
    // The next round uses the same mount point, and an entry left behind would make its wait loop
    // end before the new drive is up.
    EXPECT_FALSE(IsMounted(mountPoint));
  }
}

}  // namespace
