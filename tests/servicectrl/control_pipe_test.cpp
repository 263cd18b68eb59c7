// The control socket of a running NimboraServiceCtrl: start and stop
// commands, registrations and their "quit", and the messages it must refuse.
// Each message goes over a connection of its own; the service closes a
// command's connection once it has carried the command out, so the processes
// it started are its children by then.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace servicetest
