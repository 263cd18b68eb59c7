// Peers that try to wear the server down, on loopback against the real
// server: whatever one peer sends, the others are still served promptly.
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/errcode.pb.h"
#include "protocol/framing.h"
#include "protocol/pkg.pb.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Under AddressSanitizer resident memory measures its shadow and the
// quarantine of freed blocks, and its runtime needs descriptors of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_WHEN_SANITIZED(why) \
  if (kSanitized) GTEST_SKIP() << "not measurable under AddressSanitizer: " << (why)

// A value in kB of /proc/PID/status ("VmRSS", "VmHWM"), in bytes; -1 when
// it cannot be read.
int64_t ProcStatusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// A frame's length prefix and summary declaring a payload of size bytes.
std::string FrameHeader(int32_t size) {
  vexal::PackageSummary summary;
  summary.set_size(size);
  std::string bytes = summary.SerializeAsString();
  return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 255)} + bytes;
}

// Connections that each announce the largest payload a frame may carry and
// send a few bytes of it: the server holds what arrived, not what was
// announced.
TEST_P(StoreTest, AnnouncedPayloadsCostOnlyTheBytesThatArrive) {
  SKIP_WHEN_SANITIZED("resident memory");
  constexpr int kConnections = 64;
  constexpr int32_t kAnnounced = 4 * 1024 * 1024;
  int64_t before = ProcStatusBytes(server_.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<FrameClient>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<FrameClient>());
    ASSERT_TRUE(peers.back()->Connect(server_.port()));
    ASSERT_TRUE(peers.back()->SendRaw(FrameHeader(kAnnounced) + "some bytes"));
  }
  // Every connection is being read: a request on a new one is answered.
  EXPECT_TRUE(List(0).is_ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t grown = ProcStatusBytes(server_.pid(), "VmRSS") - before;
  std::printf("resident memory grew by %lld KiB\n", static_cast<long long>(grown / 1024));
  EXPECT_LT(grown, 64 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB for " << kConnections
                              << " announced payloads of 4 MiB";
  // The largest payload still gets through whole.
  std::string big(kAnnounced - 1024, 'x');
  cw::Package request = CreateDirRequest(alice_token_, 0, "big");
  request.mutable_create_directory()->set_dir_name(big);
  ASSERT_LE(request.ByteSizeLong(), static_cast<size_t>(kAnnounced));
  cw::Package reply;
  ASSERT_TRUE(alice_.Exchange(request, &reply, 30000));
  EXPECT_FALSE(reply.reply_create_directory().is_ok());  // the name is too long, but it was read
  EXPECT_TRUE(List(0).is_ok());
}

// Large requests sent back to back on one connection: what the server
// queues of them before answering is bounded in bytes, not only in count.
TEST_P(StoreTest, QueuedRequestsOfOneConnectionAreBoundedInBytes) {
  SKIP_WHEN_SANITIZED("peak memory");
  constexpr int kRequests = 32;
  int64_t before = ProcStatusBytes(server_.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  cw::Package request = CreateDirRequest(alice_token_, 0, std::string(4 * kMiB - 1024, 'n'));
  std::string frame = build_frame(request.SerializeAsString());
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += frame;
  FrameClient peer;
  ASSERT_TRUE(peer.Connect(server_.port()));
  std::thread sender([&] { EXPECT_TRUE(peer.SendRaw(all)); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    std::string payload;
    if (!peer.ReceivePayload(&payload, 60000)) break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
  int64_t peak = ProcStatusBytes(server_.pid(), "VmHWM") - before;
  std::printf("peak memory grew by %lld KiB\n", static_cast<long long>(peak / 1024));
  EXPECT_LT(peak, 48 * kMiB) << "peak memory grew by " << peak / kMiB << " MiB for " << kRequests
                             << " requests of 4 MiB on one connection";
}

// Failed logins from many connections at once: the hashes (19 MiB each) run
// a few at a time, so the server's peak memory stays small.
TEST_P(StoreTest, ParallelLoginsHashAFewAtATime) {
  SKIP_WHEN_SANITIZED("peak memory");
  constexpr int kConnections = 40;
  int64_t before = ProcStatusBytes(server_.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<FrameClient>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<FrameClient>());
    ASSERT_TRUE(peers.back()->Connect(server_.port()));
  }
  for (auto& peer : peers) {
    ASSERT_TRUE(peer->SendRaw(build_frame(AuthRequest("bob", "not the password").SerializeAsString())));
  }
  for (auto& peer : peers) {
    std::string payload;
    ASSERT_TRUE(peer->ReceivePayload(&payload, 60000));
    cw::Package reply;
    ASSERT_TRUE(reply.ParseFromString(payload));
    EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_PWD_ERROR);
  }
  int64_t peak = ProcStatusBytes(server_.pid(), "VmHWM") - before;
  std::printf("peak memory grew by %lld KiB\n", static_cast<long long>(peak / 1024));
  EXPECT_LT(peak, 200 * kMiB) << "peak memory grew by " << peak / kMiB << " MiB for " << kConnections
                              << " logins at once";
}

// Logins sent together share nothing with the write lock: while one peer's
// group of failed logins is being hashed, another account's change goes
// through, long before that peer's replies (which leave after its whole
// group) are there.
// Without the growing wait after failed logins (tested on its own below),
// so that a group of failed logins is answered within the test's time.
class UndelayedLoginTest : public StoreTest {
 protected:
  UndelayedLoginTest() { serve_args_ = {"--login-delay-max", "0"}; }
};

TEST_P(UndelayedLoginTest, LoginsSentTogetherDoNotHoldTheWriteLock) {
  constexpr int kLogins = 48;
  std::string group;
  for (int i = 0; i < kLogins; ++i) {
    group += build_frame(AuthRequest("bob", "wrong password " + std::to_string(i)).SerializeAsString());
  }
  FrameClient flood;
  ASSERT_TRUE(flood.Connect(server_.port()));
  ASSERT_TRUE(flood.SendRaw(group));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  cw::Package made = Send(CreateDirRequest(alice_token_, 0, "made meanwhile"));
  EXPECT_TRUE(made.reply_create_directory().is_ok());
  pollfd waiting{flood.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the change waited for the whole group of logins";

  for (int i = 0; i < kLogins; ++i) {
    std::string payload;
    ASSERT_TRUE(flood.ReceivePayload(&payload, 60000)) << i;
    cw::Package reply;
    ASSERT_TRUE(reply.ParseFromString(payload));
    EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_PWD_ERROR) << i;
  }
  // A right password in a group with other requests still logs in.
  std::string token;
  FrameClient again;
  ASSERT_TRUE(again.Connect(server_.port()));
  ASSERT_TRUE(again.SendRaw(build_frame(ListDirRequest(alice_token_, 0).SerializeAsString()) +
                            build_frame(AuthRequest("bob", "bob-pw").SerializeAsString()) +
                            build_frame(CreateDirRequest(alice_token_, 0, "after the login").SerializeAsString())));
  const cw::PackType types[] = {cw::PKG_REPLY_LIST_DIR, cw::PKG_REPLY_AUTH_REQ, cw::PKG_REPLY_CREATE_DIRECTORY};
  for (cw::PackType type : types) {
    std::string payload;
    ASSERT_TRUE(again.ReceivePayload(&payload));
    cw::Package reply;
    ASSERT_TRUE(reply.ParseFromString(payload));
    EXPECT_EQ(reply.type(), type);
    if (type == cw::PKG_REPLY_AUTH_REQ) {
      EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_OK);
    }
    if (type == cw::PKG_REPLY_CREATE_DIRECTORY) {
      EXPECT_TRUE(reply.reply_create_directory().is_ok());
    }
  }
}

// A server of its own with account "alice" and the given serve options.
void StartServer(VServerProcess* server, std::vector<std::string> options) {
  server->SetExtraArgs(std::move(options));
  ASSERT_TRUE(server->AddAccount("alice", "alice-pw"));
  std::string error;
  ASSERT_TRUE(server->Start(&error)) << error;
}

// True when a new connection logs in within a bounded number of tries.
bool LogsInSoon(const VServerProcess& server) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    FrameClient client;
    std::string token;
    if (client.Connect(server.port()) && Login(client, "alice", "alice-pw", &token)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Processor time (user and system) the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class ConnectionLimitTest : public BackendTest {};

TEST_P(ConnectionLimitTest, AConnectionMustSendItsFirstFrameInTime) {
  VServerProcess& server = server_;
  StartServer(&server, {"--first-frame-timeout", "1"});
  FrameClient silent, partial, served;
  ASSERT_TRUE(silent.Connect(server.port()));
  ASSERT_TRUE(partial.Connect(server.port()));
  ASSERT_TRUE(partial.SendRaw(std::string("\0", 1)));
  ASSERT_TRUE(served.Connect(server.port()));
  std::string token;
  ASSERT_TRUE(Login(served, "alice", "alice-pw", &token));
  EXPECT_TRUE(silent.WaitForClose(10000));
  EXPECT_TRUE(partial.WaitForClose(10000));
  // Once a frame came, the connection may rest as long as its client likes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  cw::Package reply;
  ASSERT_TRUE(served.Exchange(CheckTokenRequest(token), &reply));
  EXPECT_TRUE(reply.reply_check_token().is_ok());
}

TEST_P(ConnectionLimitTest, ConnectionsBeyondTheCapAreClosedAndTheOthersServed) {
  constexpr int kCap = 8;
  VServerProcess& server = server_;
  StartServer(&server, {"--max-connections", std::to_string(kCap)});
  std::vector<std::unique_ptr<FrameClient>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<FrameClient>());
    ASSERT_TRUE(held.back()->Connect(server.port()));
  }
  std::string token;
  ASSERT_TRUE(Login(*held[0], "alice", "alice-pw", &token));
  FrameClient extra;
  ASSERT_TRUE(extra.Connect(server.port()));
  EXPECT_TRUE(extra.WaitForClose(10000)) << "a connection beyond the cap was kept";
  // The connections within the cap are served as before.
  cw::Package reply;
  ASSERT_TRUE(held[0]->Exchange(CheckTokenRequest(token), &reply));
  EXPECT_TRUE(reply.reply_check_token().is_ok());
  held.pop_back();
  EXPECT_TRUE(LogsInSoon(server));
  EXPECT_NE(server.Log().find("connections"), std::string::npos) << server.Log();
}

// Out of descriptors, the server waits for one to come free instead of
// trying to accept again at once, and serves again once there are.
TEST_P(ConnectionLimitTest, OutOfDescriptorsTheServerDoesNotSpin) {
  SKIP_WHEN_SANITIZED("its runtime fails without descriptors");
  VServerProcess& server = server_;
  StartServer(&server, {});
  rlimit low{48, 48};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<FrameClient>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<FrameClient>());
    ASSERT_TRUE(held.back()->Connect(server.port()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double before = CpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = CpuSeconds(server.pid()) - before;
  EXPECT_LT(used, 0.3) << "the server used " << used << " s of processor time in 1 s while out of descriptors";
  held.clear();
  EXPECT_TRUE(LogsInSoon(server)) << server.Log();
}

// Seconds a login on a new connection from source takes; ok tells whether
// it was accepted.
double TimedLogin(const VServerProcess& server, const std::string& source, const std::string& user,
                  const std::string& password, bool* ok) {
  FrameClient client;
  auto start = std::chrono::steady_clock::now();
  std::string token;
  *ok = client.ConnectFrom(source, server.port()) && Login(client, user, password, &token);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LoginDelayTest : public BackendTest {};

// Failed logins make the next logins of that account, and from that peer
// address, wait longer and longer (up to the limit); another account from
// another address is served within a few hash times all along, and a right
// password ends its account's waiting. 127.0.0.2 plays the attacker.
TEST_P(LoginDelayTest, FailuresSlowTheirAccountAndAddressOnly) {
  constexpr double kLimit = 2.0;
  VServerProcess& server = server_;
  server.SetExtraArgs({"--login-delay-max", "2"});
  ASSERT_TRUE(server.AddAccount("alice", "alice-pw"));
  ASSERT_TRUE(server.AddAccount("bob", "bob-pw"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  bool ok = false;
  double baseline = TimedLogin(server, "127.0.0.1", "alice", "alice-pw", &ok);
  ASSERT_TRUE(ok);
  // "A few hash times", and never as long as a throttled login waits.
  const double bound = std::min(kLimit * 0.75, std::max(0.5, 5 * baseline));

  constexpr int kFlooders = 3;
  constexpr int kAttempts = 8;
  std::vector<double> last_wait(kFlooders, 0);
  std::vector<std::thread> flood;
  for (int f = 0; f < kFlooders; ++f) {
    flood.emplace_back([&server, &last_wait, f] {
      FrameClient attacker;
      if (!attacker.ConnectFrom("127.0.0.2", server.port())) return;
      for (int i = 0; i < kAttempts; ++i) {
        auto start = std::chrono::steady_clock::now();
        cw::Package reply;
        if (!attacker.Exchange(AuthRequest("bob", "guess " + std::to_string(i)), &reply, 30000)) return;
        EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_PWD_ERROR);
        last_wait[f] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    });
  }
  std::vector<double> during;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    during.push_back(TimedLogin(server, "127.0.0.1", "alice", "alice-pw", &ok));
    EXPECT_TRUE(ok);
  }
  for (std::thread& t : flood) t.join();
  for (double seconds : during) EXPECT_LT(seconds, bound) << "baseline " << baseline;
  // The flood itself was slowed down to the limit.
  for (double seconds : last_wait) EXPECT_GT(seconds, kLimit * 0.75);

  // Bob's own login now waits too, even from elsewhere and with his password,
  // and the success clears his count.
  EXPECT_GT(TimedLogin(server, "127.0.0.1", "bob", "bob-pw", &ok), kLimit * 0.75);
  EXPECT_TRUE(ok);
  EXPECT_LT(TimedLogin(server, "127.0.0.1", "bob", "bob-pw", &ok), bound);
  EXPECT_TRUE(ok);
  // The attacker's address is slowed whichever account it names.
  EXPECT_GT(TimedLogin(server, "127.0.0.2", "alice", "alice-pw", &ok), kLimit * 0.75);
  EXPECT_TRUE(ok);
}

// The database holds password hashes and every account's tree: it is the
// server user's alone, whatever the umask and however its directory came
// to be.
TEST(StoreFileModeTest, TheDatabaseIsPrivateWhateverTheUmaskAndItsDirectory) {
  VServerProcess server;
  ASSERT_EQ(chmod(server.data_dir().c_str(), 0755), 0);  // made beforehand, open to all
  mode_t old_umask = umask(0);
  bool added = server.AddAccount("alice", "alice-pw");
  std::string error;
  bool started = server.Start(&error);
  umask(old_umask);
  ASSERT_TRUE(added);
  ASSERT_TRUE(started) << error;
  FrameClient client;
  std::string token;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(Login(client, "alice", "alice-pw", &token));  // a write: the log files exist
  struct stat info;
  ASSERT_EQ(stat(server.data_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = server.data_dir() + "/nimbora-vs.db" + suffix;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(, StoreTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);
INSTANTIATE_TEST_SUITE_P(, UndelayedLoginTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);
INSTANTIATE_TEST_SUITE_P(, ConnectionLimitTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);
INSTANTIATE_TEST_SUITE_P(, LoginDelayTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
