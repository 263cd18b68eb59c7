// The server as the service controller starts it: the argument vector
// {"runbyservice"}, settings from NimboraVSService.conf in the program
// directory, registration on the control pipe and a clean end on "quit".
// The test plays the controller's side of the pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/vserver/store_client.h"

extern char** environ;

namespace nimbora_test {
namespace {

// The server has to connect to a socket of exactly this name in the directory given by
// NIMBORA_PIPE_DIR. With any other name the registration test waits 20 seconds and fails.
const char kPipeName[] = "myNimboraSrvCtrl-21081504-b94e1fad-762c-417f-8fad-8f0f32ab256c-namedpipe";

// The store of the run's backend is named in the configuration file:
// "data = DIR" for SQLite, "database = URL" for PostgreSQL.
class ServiceModeTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base class only returns from the base SetUp, so it has to
    // be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    program_dir_ = temp_.Sub("program", true);
    pipe_dir_ = temp_.Sub("pipes", true);
    data_dir_ = temp_.Sub("data", true);
    finish_dir_ = temp_.Sub("finish", true);
    // A copy of the program, so that its program directory is ours.
    program_ = program_dir_ + "/NimboraVSService";
    ASSERT_TRUE(WriteFileBytes(program_, ReadFileBytes(VServerExecutable())));
    chmod(program_.c_str(), 0755);
    // Port 0 lets the system choose a free port, and the port file is how the test learns it. The
    // short interval and zero grace let the sweep remove unused content almost at once. The choice
    // of store line needs its parentheses, since + binds tighter than the conditional.
    WriteFileBytes(program_dir_ + "/NimboraVSService.conf",
                   "# written by the test\n"
                   "listen = 127.0.0.1:0\n" +
                   (server_.database().empty() ? "data = " + data_dir_ : "database = " + server_.database()) + "\n"
                   "finish = " + finish_dir_ + "\n"
                   "port-file = " + temp_.Sub("port") + "\n"
                   "gc-interval = 0.05\n"
                   "gc-grace = 0\n");
    // The account is made by the same program, run as an admin command before any server starts,
    // with the password on its standard input. It must name the same store as the configuration
    // file, or the later login would fail.
    std::vector<std::string> add = {"user", "add", "alice", "--data", data_dir_};
    if (!server_.database().empty()) add = {"user", "add", "alice", "--database", server_.database()};
    ASSERT_EQ(RunProgram(program_, add, Env(), "pw\n", temp_.Sub("admin.out"), temp_.Sub("admin.err"), 60000), 0)
        << ReadFileBytes(temp_.Sub("admin.err"));
  }

  // Cleans up after a test that stopped early. The test for a positive pid matters: kill with -1
  // would signal every process the user may signal. Waiting after the kill also collects the
  // child.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitForExit(pid_, 20000);
    }
    if (listener_ >= 0) close(listener_);
  }

  std::vector<std::string> Env() {
    std::vector<std::string> env = {"NIMBORA_PIPE_DIR=" + pipe_dir_, "PATH=/usr/bin:/bin"};
    return env;
  }

  // Must be called before StartByService, so that the socket is there when the server looks for
  // it. SOCK_SEQPACKET keeps message boundaries, so one recv returns one message.
  void ListenOnPipe() {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = pipe_dir_ + "/" + kPipeName;
    // The strict comparison leaves room for the closing zero that strcpy writes into the
    // fixed-size field.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
  }

  void StartByService() {
    // c_env points into these strings, so the vector must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<std::string> env = Env();
    std::vector<char*> c_env;
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    // This marker takes the place of argv[0], so the server can't learn its own path from there.
    // It is an array and not a literal because argv needs writable characters.
    char marker[] = "runbyservice";
    char* argv[] = {marker, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, temp_.Sub("server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, temp_.Sub("server.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, c_env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Polls for up to 20 seconds and returns 0 when no port appears. The newline marks a complete
  // number: without that check a half-written 41 of 41234 could be taken for the port.
  uint16_t WaitForPort() {
    for (int i = 0; i < 2000; ++i) {
      std::string text = ReadFileBytes(temp_.Sub("port"));
      if (text.find('\n') != std::string::npos) return static_cast<uint16_t>(std::stoi(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  std::string Log() { return ReadFileBytes(temp_.Sub("server.out")) + ReadFileBytes(temp_.Sub("server.err")); }

  TempDir temp_;
  std::string program_dir_, pipe_dir_, data_dir_, finish_dir_, program_;
  int listener_ = -1;
  pid_t pid_ = -1;
};

TEST_P(ServiceModeTest, RegistersOnThePipeServesAndQuitsOnRequest) {
  ListenOnPipe();
  StartByService();
  pollfd wait = {listener_, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 20000), 1) << Log();
  int registered = accept(listener_, nullptr, nullptr);
  ASSERT_GE(registered, 0);
  char message[1024] = {};
  pollfd readable = {registered, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 20000), 1);
  ssize_t size = recv(registered, message, sizeof message, 0);
  EXPECT_EQ(std::string(message, size > 0 ? size : 0), "{\"here\":\"NimboraVSService\"}");

  // Settings came from the configuration file.
  uint16_t port = WaitForPort();
  ASSERT_NE(port, 0) << Log();
  FrameClient client;
  ASSERT_TRUE(client.Connect(port));
  std::string token;
  ASSERT_TRUE(Login(client, "alice", "pw", &token)) << Log();
  // The content sweep runs with the configured interval and grace period
  // (on a store that holds a file: one without any sweeps nothing).
  {
    const std::string bytes = "a file of the store";
    cw::Package reply;
    ASSERT_TRUE(client.Exchange(
        UpdateFileRequest(token, 0, "kept", static_cast<int64_t>(bytes.size()), PlaceContent(finish_dir_, bytes)),
        &reply));
    ASSERT_TRUE(reply.reply_update_file().is_ok()) << Log();
  }
  std::string orphan = ContentPath(finish_dir_, PlaceContent(finish_dir_, "orphan"));
  for (int i = 0; i < 1000 && access(orphan.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(access(orphan.c_str(), F_OK), 0) << Log();

  ASSERT_EQ(send(registered, "quit", 4, 0), 4);
  std::optional<int> code = WaitForExit(pid_, 20000);
  ASSERT_TRUE(code.has_value()) << Log();
  pid_ = -1;
  EXPECT_EQ(*code, 0) << Log();
  EXPECT_TRUE(client.WaitForClose());
  close(registered);
}

// ListenOnPipe is left out here, so there is nothing to connect to, and the server has to serve
// all the same. An exit code of 0 shows that SIGTERM led to an orderly end.
TEST_P(ServiceModeTest, RunsWithoutThePipeAndEndsOnSigterm) {
  StartByService();
  uint16_t port = WaitForPort();
  ASSERT_NE(port, 0) << Log();
  FrameClient client;
  ASSERT_TRUE(client.Connect(port));
  std::string token;
  ASSERT_TRUE(Login(client, "alice", "pw", &token));
  kill(pid_, SIGTERM);
  std::optional<int> code = WaitForExit(pid_, 20000);
  ASSERT_TRUE(code.has_value());
  pid_ = -1;
  EXPECT_EQ(*code, 0);
}

TEST_P(ServiceModeTest, ABrokenConfigurationStopsTheStart) {
  // Replaces the whole file written by SetUp with one line that lacks the equals sign, so this is
  // the only thing the server can complain about.
  WriteFileBytes(program_dir_ + "/NimboraVSService.conf", "listen 127.0.0.1:0\n");
  StartByService();
  std::optional<int> code = WaitForExit(pid_, 20000);
  ASSERT_TRUE(code.has_value());
  pid_ = -1;
  EXPECT_EQ(*code, 1);
  EXPECT_NE(Log().find("expected key = value"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(, ServiceModeTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
