// The control socket of a running NimboraServiceCtrl: start and stop
// commands, registrations and their "quit", and the messages it must refuse.
// Each message goes over a connection of its own; the service closes a
// command's connection once it has carried the command out, so the processes
// it started are its children by then.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "service_harness.h"

namespace servicetest {
namespace {

class ControlPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sub-directory holding another copy of a server, which only a name
    // that leaves the program directory could reach.
    std::string sub = sandbox_.programDir() + "/sub";
    mkdir(sub.c_str(), 0755);
    CopyExecutable(NIMBORA_RECORDER_PATH, sub + "/NimboraVSService");
    service_ = &sandbox_.StartService();
    ASSERT_TRUE(WaitFor([&] { return Count("NimboraVSService") == 1 && Count("NimboraWSService") == 1; }))
        << "the default servers did not start";
  }

  size_t Count(const std::string& exeName) const {
    return CountNamed(ChildrenOf(service_->pid()), exeName);
  }

  // Sends a command and checks how many servers of each name it added.
  void ExpectStarted(const std::string& message, size_t vsAdded, size_t wsAdded) {
    size_t vsBefore = Count("NimboraVSService");
    size_t wsBefore = Count("NimboraWSService");
    ASSERT_TRUE(sandbox_.SendCommand(message)) << "the service did not close: " << message;
    EXPECT_EQ(Count("NimboraVSService"), vsBefore + vsAdded) << message;
    EXPECT_EQ(Count("NimboraWSService"), wsBefore + wsAdded) << message;
  }

  // A client registered under name, its registration handled (the service
  // keeps the connection open and silent).
  std::unique_ptr<PipeClient> Register(const std::string& message) {
    auto client = std::make_unique<PipeClient>(sandbox_.pipePath());
    EXPECT_TRUE(client->Send(message));
    EXPECT_TRUE(client->StaysOpenAndSilent()) << "registration not kept: " << message;
    return client;
  }

  // Reads exactly "quit" and then end of file.
  static void ExpectQuitThenEnd(PipeClient& client) {
    std::optional<std::string> message = client.Receive();
    ASSERT_TRUE(message.has_value()) << "no quit arrived";
    EXPECT_EQ(*message, "quit");
    EXPECT_TRUE(client.WaitForEndOfFile());
  }

  ServiceSandbox sandbox_;
  BackgroundProcess* service_ = nullptr;
};

TEST_F(ControlPipeTest, StartCommandsStartEachListedNameFromTheProgramDirectory) {
  struct Case {
    const char* message;
    size_t vs;
    size_t ws;
  };
  const Case cases[] = {
      {R"({"do":"start","ss":["NimboraVSService"]})", 1, 0},
      {R"({"do":"start","ss":["NimboraVSService","NimboraWSService","NimboraVSService"]})", 2, 1},
      {R"(/* started by hand */ {"do":"start","ss":["NimboraWSService"]})", 0, 1},
      {R"(// line comment
          {"do":"start","ss":["NimboraWSService"]} trailing text is ignored)", 0, 1},
      {R"({"do":"start","ss":["NimboraVSService"],"here":"ignored in a command"})", 1, 0},
  };
  for (const Case& c : cases) ExpectStarted(c.message, c.vs, c.ws);

  // Every start, default or commanded, got {"runbyservice"} and the program
  // directory.
  ASSERT_TRUE(WaitFor([&] { return ReadRecords(sandbox_.recordDir()).size() == 2 + 7; }));
  for (Record& record : ReadRecords(sandbox_.recordDir())) {
    EXPECT_EQ(record["argc"], "1");
    EXPECT_EQ(record["argv0"], "runbyservice");
    EXPECT_EQ(record["cwd"], sandbox_.programDir());
  }
}

TEST_F(ControlPipeTest, CommandsThatMustStartNothing) {
  const char* messages[] = {
      R"({"do":"Start","ss":["NimboraVSService"]})",
      R"({"do":"START","ss":["NimboraVSService"]})",
      R"({"do":"start","ss":["sub/NimboraVSService"]})",
      R"({"do":"start","ss":["../bin/NimboraVSService"]})",
      R"({"do":"start","ss":["sub\\NimboraVSService"]})",
      R"({"do":"start","ss":["C:NimboraVSService"]})",
      R"({"do":"start","ss":["NimboraVSService\u0000/../x"]})",
      R"({"do":"start","ss":["NimboraVSService.exe"]})",
      R"({"do":"start","ss":["NoSuchServer"]})",
      R"({"do":"start","ss":[null]})",
      R"({"do":"start","ss":[""]})",
      R"({"do":"start","ss":["."]})",
      R"({"do":"start","ss":["NimboraVSService",5]})",
      R"({"do":"start","ss":["NimboraVSService",["NimboraWSService"]]})",
      R"({"do":"start","ss":"NimboraVSService"})",
      R"({"do":"start","ss":[]})",
      R"({"do":5,"ss":["NimboraVSService"]})",
      R"({"ss":["NimboraVSService"]})",
      R"([{"do":"start","ss":["NimboraVSService"]}])",
      R"("start")",
      R"({"do":"start","ss":["NimboraVSService"])",
      "",
  };
  for (const char* message : messages) ExpectStarted(message, 0, 0);
  // The service still serves after all of them.
  ExpectStarted(R"({"do":"start","ss":["NimboraVSService"]})", 1, 0);
}

// Any local peer can send these: a nesting too deep for the reader is a
// message refused, never the end of the service.
TEST_F(ControlPipeTest, DeeplyNestedMessagesAreRefusedAndTheServiceKeepsServing) {
  std::string nestedObjects;
  for (int i = 0; i < 200; ++i) nestedObjects += "{\"a\":";
  const std::string messages[] = {
      std::string(1000, '['),
      std::string(1024, '{'),
      nestedObjects,
      R"({"do":"start","ss":["NimboraVSService"],"x":)" + std::string(400, '[') + std::string(400, ']') + "}",
  };
  for (const std::string& message : messages) ExpectStarted(message, 0, 0);
  ExpectStarted(R"({"do":"start","ss":["NimboraVSService"],"x":[[[[[[[[1]]]]]]]]})", 1, 0);
  auto kept = Register(R"({"here":"after the deep ones"})");
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":[""]})"));
  ExpectQuitThenEnd(*kept);
}

TEST_F(ControlPipeTest, MessageOfExactly1024BytesIsHandledAnd1025IsRefused) {
  const std::string command = R"({"do":"start","ss":["NimboraVSService"]})";
  for (size_t size : {size_t{1024}, size_t{1025}}) {
    std::string message = command + std::string(size - command.size(), ' ');
    ASSERT_EQ(message.size(), size);
    ExpectStarted(message, size == 1024 ? 1 : 0, 0);
  }
  std::string registration = R"({"here":"padded"})";
  auto kept = Register(registration + std::string(1024 - registration.size(), ' '));
  PipeClient refused(sandbox_.pipePath());
  ASSERT_TRUE(refused.Send(registration + std::string(1025 - registration.size(), ' ')));
  EXPECT_TRUE(refused.WaitForEndOfFile()) << "an over-long registration must be closed";
}

TEST_F(ControlPipeTest, StopSendsQuitToEveryRegistrationAndKillsOnlyTheWebServer) {
  auto alpha = Register(R"({"here":"alpha"})");
  auto beta = Register(R"(/* comment */ {"here":"NimboraVSService"})");
  auto viaEmptyList = Register(R"({"do":"stop","ss":[],"here":"gamma"})");
  // A boolean or an empty string is a name too.
  auto named = Register(R"({"here":true})");
  auto unnamed = Register(R"({"here":""})");

  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":["NimboraVSService"]})"));
  ExpectQuitThenEnd(*alpha);
  ExpectQuitThenEnd(*beta);
  ExpectQuitThenEnd(*viaEmptyList);
  ExpectQuitThenEnd(*named);
  ExpectQuitThenEnd(*unnamed);
  // Listing only the version server kills nothing.
  EXPECT_EQ(Count("NimboraVSService"), 1u);
  EXPECT_EQ(Count("NimboraWSService"), 1u);

  // The table is empty now: a later registration is the only one told.
  auto late = Register(R"({"here":"alpha"})");
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":"not a list"})"));
  ExpectQuitThenEnd(*late);
  EXPECT_EQ(Count("NimboraWSService"), 1u) << "a non-array list names no server";
}

TEST_F(ControlPipeTest, SecondRegistrationUnderOneNameReplacesTheFirst) {
  auto first = Register(R"({"here":"same"})");
  auto second = Register(R"({"here":"same"})");
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":[]})"));
  EXPECT_TRUE(first->StaysOpenAndSilent()) << "an empty list is no command";
  EXPECT_TRUE(second->StaysOpenAndSilent());

  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":["nobody"]})"));
  ExpectQuitThenEnd(*second);
  EXPECT_TRUE(first->StaysOpenAndSilent()) << "the replaced connection is never told";
}

TEST_F(ControlPipeTest, InvalidStopDoesNothingAtAll) {
  auto client = Register(R"({"here":"watcher"})");
  for (const char* message : {R"({"do":"stop","ss":["NimboraWSService",5]})",
                              R"({"do":"stop","ss":[{"name":"NimboraWSService"}]})",
                              R"({"do":"stop","ss":["NimboraWSService"],"extra":)",
                              R"([{"do":"stop","ss":["NimboraWSService"]}])"}) {
    ASSERT_TRUE(sandbox_.SendCommand(message)) << message;
    EXPECT_TRUE(client->StaysOpenAndSilent()) << message;
    EXPECT_EQ(Count("NimboraWSService"), 1u) << message;
  }
  for (const char* message : {R"({"here":5})", R"({"here":["x"]})", R"({"here":{}})"}) {
    PipeClient refused(sandbox_.pipePath());
    ASSERT_TRUE(refused.Send(message));
    EXPECT_TRUE(refused.WaitForEndOfFile()) << message;
  }
}

TEST_F(ControlPipeTest, StopListingTheWebServerInAnyCaseKillsIt) {
  for (const char* name : {"NimboraWSService", "nimborawsservice", "NIMBORAWSSERVICE",
                           "nImBoRaWsSeRvIcE"}) {
    if (Count("NimboraWSService") == 0) {
      ExpectStarted(R"({"do":"start","ss":["NimboraWSService"]})", 0, 1);
    }
    ASSERT_EQ(Count("NimboraWSService"), 1u);
    std::string stop = std::string(R"({"do":"stop","ss":["NimboraVSService",")") + name + "\"]}";
    ASSERT_TRUE(sandbox_.SendCommand(stop));
    EXPECT_TRUE(WaitFor([&] { return Count("NimboraWSService") == 0; })) << name;
    EXPECT_EQ(Count("NimboraVSService"), 1u) << "only the web server is killed";
  }
  // A name that merely contains the web server's name kills nothing.
  ExpectStarted(R"({"do":"start","ss":["NimboraWSService"]})", 0, 1);
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":["NimboraWSService.exe","xNimboraWSService"]})"));
  EXPECT_EQ(Count("NimboraWSService"), 1u);
}

TEST_F(ControlPipeTest, ManyClientsAtOnceAreAllServed) {
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<PipeClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<PipeClient>(sandbox_.pipePath()));
    ASSERT_TRUE(clients.back()->Send("{\"here\":\"client" + std::to_string(i) + "\"}"));
  }
  // Connections are accepted in order, so the stop is handled after every
  // registration that connected before it.
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":[""]})"));
  for (auto& client : clients) ExpectQuitThenEnd(*client);
}


// The control socket checks who is at the other end. These tests act as a
// second local user (nobody), which takes root to become.
constexpr uid_t kNobody = 65534;
constexpr gid_t kOtherGroup = 54321;  // a group nobody is in

bool MayActAsAnotherUser() { return geteuid() == 0; }

#define REQUIRE_ANOTHER_USER()                                                           \
  do {                                                                                   \
    if (!MayActAsAnotherUser()) {                                                        \
      const char* ci = std::getenv("CI");                                                \
      if (ci != nullptr && std::strcmp(ci, "true") == 0) FAIL() << "CI runs as root";    \
      GTEST_SKIP() << "acting as a second local user needs root";                        \
    }                                                                                    \
  } while (0)

enum class Outcome { kClosed = 0, kKeptOpen = 1, kNoConnection = 2, kLost = 3 };

// A child process that becomes uid with primary group gid and the given
// supplementary groups, connects to the control socket, sends message and
// tells whether the service closed the connection within waitMs.
Outcome SendAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& socketPath,
               const std::string& message, int waitMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return Outcome::kLost;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  pid_t child = fork();
  if (child < 0) return Outcome::kLost;
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(2);
    // A service that closes at once may do so before the message is sent:
    // a reset or a broken pipe is its close too.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 3);
    pollfd state{fd, POLLIN, 0};
    int ready = poll(&state, 1, waitMs);
    if (ready == 0) _exit(1);
    char byte;
    _exit(ready > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0 ? 0 : 3);
  }
  int status = 0;
  for (int i = 0; i < 1000; ++i) {  // at most 10 s
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? static_cast<Outcome>(WEXITSTATUS(status)) : Outcome::kLost;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return Outcome::kLost;
}

// A service whose control group is "nogroup" (the group of nobody's group
// id), so a member can be made without changing the machine's groups.
class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ANOTHER_USER();
    ASSERT_NE(getgrnam("nogroup"), nullptr) << "the group nogroup is missing";
    nogroup_ = getgrnam("nogroup")->gr_gid;
    service_ = &sandbox_.StartService({"NIMBORA_CONTROL_GROUP=nogroup"});
    ASSERT_TRUE(WaitFor([&] { return Count("NimboraWSService") == 1; })) << "the web server did not start";
  }
  size_t Count(const std::string& exeName) const { return CountNamed(ChildrenOf(service_->pid()), exeName); }
  std::string Log() const { return ReadWholeFile(sandbox_.root() + "/service.err"); }

  ServiceSandbox sandbox_;
  BackgroundProcess* service_ = nullptr;
  gid_t nogroup_ = 0;
};

TEST_F(PeerCheckTest, OtherUsersAreRefusedAndLoggedMembersOfTheGroupMayCommand) {
  auto watcher = std::make_unique<PipeClient>(sandbox_.pipePath());
  ASSERT_TRUE(watcher->Send(R"({"here":"watcher"})"));
  ASSERT_TRUE(watcher->StaysOpenAndSilent());
  const std::string stop = R"({"do":"stop","ss":["NimboraWSService"]})";
  const std::string start = R"({"do":"start","ss":["NimboraVSService","NimboraWSService"]})";
  struct Case {
    const char* who;
    gid_t gid;
    std::vector<gid_t> groups;
  } strangers[] = {
      {"nobody in another group", kOtherGroup, {}},
      {"nobody with other supplementary groups", kOtherGroup, {kOtherGroup + 1, kOtherGroup + 2}},
  };
  for (const Case& c : strangers) {
    for (const std::string& message : {stop, start, std::string(R"({"here":"intruder"})")}) {
      EXPECT_EQ(SendAs(kNobody, c.gid, c.groups, sandbox_.pipePath(), message, 2000), Outcome::kClosed)
          << c.who << ": " << message;
    }
    EXPECT_EQ(Count("NimboraWSService"), 1u) << c.who << " stopped the web server";
    EXPECT_EQ(Count("NimboraVSService"), 1u) << c.who << " started a server";
    EXPECT_TRUE(watcher->StaysOpenAndSilent()) << c.who << " made the service send quit";
  }
  EXPECT_NE(Log().find("refused uid 65534"), std::string::npos) << Log();

  // A member of the control group, by its primary or a supplementary group.
  const Case members[] = {{"nobody, primary group nogroup", nogroup_, {}},
                          {"nobody, supplementary group nogroup", kOtherGroup, {nogroup_}}};
  for (const Case& c : members) {
    ASSERT_EQ(Count("NimboraWSService"), 1u);
    EXPECT_EQ(SendAs(kNobody, c.gid, c.groups, sandbox_.pipePath(), stop, 5000), Outcome::kClosed) << c.who;
    EXPECT_TRUE(WaitFor([&] { return Count("NimboraWSService") == 0; })) << c.who << " could not stop it";
    std::optional<std::string> quit = watcher->Receive();
    ASSERT_TRUE(quit.has_value()) << c.who;
    EXPECT_EQ(*quit, "quit");
    ASSERT_TRUE(watcher->WaitForEndOfFile());
    sandbox_.SendCommand(R"({"do":"start","ss":["NimboraWSService"]})");
    ASSERT_TRUE(WaitFor([&] { return Count("NimboraWSService") == 1; }));
    watcher = std::make_unique<PipeClient>(sandbox_.pipePath());
    ASSERT_TRUE(watcher->Send(R"({"here":"watcher"})"));
    ASSERT_TRUE(watcher->StaysOpenAndSilent());
  }
}

TEST_F(PeerCheckTest, ARegistrationCannotBeTakenOverWhileItsHolderIsConnected) {
  auto holder = std::make_unique<PipeClient>(sandbox_.pipePath());
  ASSERT_TRUE(holder->Send(R"({"here":"NimboraVSService"})"));
  ASSERT_TRUE(holder->StaysOpenAndSilent());
  // Another process, even one allowed to command, cannot take the name.
  EXPECT_EQ(SendAs(kNobody, nogroup_, {}, sandbox_.pipePath(), R"({"here":"NimboraVSService"})", 1000),
            Outcome::kClosed);
  EXPECT_EQ(SendAs(0, 0, {}, sandbox_.pipePath(), R"({"here":"NimboraVSService"})", 1000), Outcome::kClosed)
      << "not even a root process";
  // Another name is free to take.
  EXPECT_EQ(SendAs(kNobody, nogroup_, {}, sandbox_.pipePath(), R"({"here":"other"})", 500), Outcome::kKeptOpen);
  // The holder still gets the stop's quit.
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":["nobody"]})"));
  std::optional<std::string> quit = holder->Receive();
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(*quit, "quit");

  // Once the holder has gone, the name is free again.
  auto again = std::make_unique<PipeClient>(sandbox_.pipePath());
  ASSERT_TRUE(again->Send(R"({"here":"NimboraVSService"})"));
  ASSERT_TRUE(again->StaysOpenAndSilent());
  again.reset();
  EXPECT_TRUE(WaitFor([&] {
    return SendAs(kNobody, nogroup_, {}, sandbox_.pipePath(), R"({"here":"NimboraVSService"})", 300) ==
           Outcome::kKeptOpen;
  }));
}

// Stop ends the web server's own file only: a process of the same name run
// from another directory is another program.
TEST_F(ControlPipeTest, StopKillsOnlyTheProgramDirectorysWebServer) {
  std::string elsewhere = sandbox_.root() + "/elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  CopyExecutable(NIMBORA_RECORDER_PATH, elsewhere + "/NimboraWSService");
  std::vector<std::string> environment = BaseEnvironment();
  environment.push_back("NIMBORA_TEST_RECORD_DIR=" + elsewhere);
  BackgroundProcess namesake(elsewhere + "/NimboraWSService", {}, environment, sandbox_.root() + "/namesake");
  ASSERT_TRUE(WaitFor([&] { return !ReadRecords(elsewhere).empty(); })) << "the namesake did not start";
  ASSERT_TRUE(sandbox_.SendCommand(R"({"do":"stop","ss":["NimboraWSService"]})"));
  EXPECT_TRUE(WaitFor([&] { return Count("NimboraWSService") == 0; }));
  EXPECT_TRUE(IsAliveNotZombie(namesake.pid())) << "a namesake outside the program directory was killed";
}

}  // namespace
}  // namespace servicetest
