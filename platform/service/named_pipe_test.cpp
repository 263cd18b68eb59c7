/*
 * Exercises the pipe functions end to end, with server and client in one process and real sockets
 * in a temporary directory. The fixture points the pipe directory at a fresh path for each test,
 * and a helper builds a connected pair for the message tests. Other tests check name mapping and
 * file mode, or put raw sockets at the pipe's path beforehand to imitate leftover and live
 * servers.
 */
#include "platform/service/named_pipe.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/winerror.h"

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\nimbora-test-pipe";

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/npt.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The subdirectory is not created here, so the first CreateNamedPipe has to make it. A new
    // root for each test also gives a new socket path, so listeners that earlier tests left in the
    // process-wide table are not found again.
    pipeDir_ = root_ + "/pipes";
    setenv("NIMBORA_PIPE_DIR", pipeDir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBORA_PIPE_DIR");
    std::filesystem::remove_all(root_);
  }

  // A connected server instance and client.
  void Connect(PipeHandle* server, PipeHandle* client) {
    *server = CreateNamedPipe(kPipeName);
    ASSERT_NE(*server, nullptr) << GetLastError();
    // ConnectNamedPipe blocks until a client arrives, so it runs on its own thread while this one
    // connects. The join ensures the server instance holds its connection before the test uses it.
    std::thread accept([&] { EXPECT_TRUE(ConnectNamedPipe(*server)); });
    *client = OpenNamedPipe(kPipeName);
    accept.join();
    ASSERT_NE(*client, nullptr) << GetLastError();
  }

  std::string root_;
  std::string pipeDir_;
};

TEST_F(NamedPipeTest, NamesMapToSocketFilesInThePipeDirectory) {
  EXPECT_EQ(PipeSocketPath(kPipeName), pipeDir_ + "/nimbora-test-pipe");
  // In turn: no prefix, an empty name, a slash, the parent directory, a backslash, a prefix in the
  // wrong case, and forward slashes in the prefix.
  const char* refused[] = {"nimbora-test-pipe",          "\\\\.\\pipe\\",
                           "\\\\.\\pipe\\a/b",            "\\\\.\\pipe\\..",
                           "\\\\.\\pipe\\a\\b",           "\\\\.\\PIPE\\x",
                           "//./pipe/x"};
  for (const char* name : refused) {
    EXPECT_EQ(PipeSocketPath(name), "") << name;
    EXPECT_EQ(CreateNamedPipe(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
  }
  // 120 characters exceed the 108 bytes of a Linux socket address by themselves, whatever the
  // directory.
  std::string tooLong = std::string("\\\\.\\pipe\\") + std::string(120, 'x');
  EXPECT_EQ(PipeSocketPath(tooLong.c_str()), "");
}

TEST_F(NamedPipeTest, SocketIsCreatedWithModeForEveryone) {
  PipeHandle server = CreateNamedPipe(kPipeName);
  ASSERT_NE(server, nullptr);
  struct stat info{};
  ASSERT_EQ(stat(PipeSocketPath(kPipeName).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type bits. The result must be 0666 whatever umask the test runs under.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  CloseNamedPipe(server);
}

TEST_F(NamedPipeTest, MessagesKeepTheirBoundariesAndOverlongOnesAreRefused) {
  PipeHandle server = nullptr;
  PipeHandle client = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect(&server, &client));
  ASSERT_TRUE(WritePipeMessage(client, "first", 5));
  ASSERT_TRUE(WritePipeMessage(client, "second", 6));
  // One byte more than the 1024-byte buffer below, while the next message fills it exactly, so
  // both sides of the limit are tested. All four messages wait in the socket until the reads
  // begin.
  std::string big(1025, 'b');
  ASSERT_TRUE(WritePipeMessage(client, big.data(), static_cast<uint32_t>(big.size())));
  std::string exact(1024, 'e');
  ASSERT_TRUE(WritePipeMessage(client, exact.data(), static_cast<uint32_t>(exact.size())));

  char buffer[1024];
  uint32_t read = 0;
  ASSERT_TRUE(ReadPipeMessage(server, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, read), "first");
  ASSERT_TRUE(ReadPipeMessage(server, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, read), "second");
  EXPECT_FALSE(ReadPipeMessage(server, buffer, sizeof(buffer), &read));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // The refused message's rest is gone; the next message is whole.
  ASSERT_TRUE(ReadPipeMessage(server, buffer, sizeof(buffer), &read));
  EXPECT_EQ(read, 1024u);
  EXPECT_EQ(std::string(buffer, read), exact);

  ASSERT_TRUE(WritePipeMessage(server, "quit", 4));
  ASSERT_TRUE(ReadPipeMessage(client, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, read), "quit");
  // Only the server end is disconnected; the client's next read gets end of file, reported as a
  // broken pipe.
  DisconnectNamedPipe(server);
  EXPECT_FALSE(ReadPipeMessage(client, buffer, sizeof(buffer), &read));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseNamedPipe(server);
  CloseNamedPipe(client);
}

// A write to a client that has gone must fail, not end the process with
// SIGPIPE.
TEST_F(NamedPipeTest, WritingToAGoneClientFailsQuietly) {
  PipeHandle server = nullptr;
  PipeHandle client = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect(&server, &client));
  CloseNamedPipe(client);
  EXPECT_FALSE(WritePipeMessage(server, "quit", 4));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseNamedPipe(server);
}

TEST_F(NamedPipeTest, StaleSocketIsReplacedAndARemovedOneRecreated) {
  std::filesystem::create_directories(pipeDir_);
  std::string path = PipeSocketPath(kPipeName);
  // A socket file left by a process that ended: bound, never listened on.
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing a bound socket leaves its file behind, which is just the state a process that ended
  // would leave.
  close(stale);

  PipeHandle first = CreateNamedPipe(kPipeName);
  ASSERT_NE(first, nullptr) << GetLastError();
  PipeHandle client = OpenNamedPipe(kPipeName);
  EXPECT_NE(client, nullptr);
  CloseNamedPipe(client);
  CloseNamedPipe(first);

  // Someone removes the socket file: the next instance makes a new one.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(OpenNamedPipe(kPipeName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The table still holds the listener made for the first instance. Its file is gone, so the name
  // check fails and a new socket is bound; reusing the old one would leave the client below
  // nothing to connect to.
  PipeHandle second = CreateNamedPipe(kPipeName);
  ASSERT_NE(second, nullptr);
  client = OpenNamedPipe(kPipeName);
  EXPECT_NE(client, nullptr);
  CloseNamedPipe(client);
  CloseNamedPipe(second);
}

TEST_F(NamedPipeTest, ASocketOfAnotherLiveProcessIsNotTakenOver) {
  std::filesystem::create_directories(pipeDir_);
  std::string path = PipeSocketPath(kPipeName);
  // Made with raw calls, this socket is unknown to the listener table and so acts as another
  // process's, though it lives in this one.
  int live = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening is what separates this case from the stale one: the probe can now connect, so the
  // file is kept and bind fails.
  ASSERT_EQ(listen(live, 4), 0);

  EXPECT_EQ(CreateNamedPipe(kPipeName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << "the live socket's file must stay";
  close(live);
}

}  // namespace
