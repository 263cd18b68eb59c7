/*
 * Checks password login, machine login and token refresh against a scripted peer on the local
 * host, comparing return codes, printed text, the stored session token and the requests the peer
 * received. RunLogin serves calls that connect by themselves, while refresh tests that need an
 * open connection first use RunWithPeer. The session token, connection, refresh wait hook and
 * environment are shared by the whole process. A test that compares against an earlier token
 * therefore sets it first, and hooks, variables and connections are put back before the next test.
 * Machine logins additionally read a registry tree and key prepared by MachineKeyEnv.
 */
#include "protocol/login.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "build_settings.h"
#include "protocol/exchange.h"
#include "protocol/machine_token.h"
#include "protocol/peer_session.h"
#include "protocol/transport.h"

namespace {

using namespace comm_web2vs;
namespace fs = std::filesystem;

constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";

// What one login call came to. The initial result differs from both 0 and -1, so a run that never
// assigned it cannot pass for a success or a failure.
struct LoginRun {
  int result = -12345;
  std::string output;
  std::vector<Package> requests;
};

// Runs a login (which makes its own connection) against a peer answering per
// `replies`, then closes the connection.
LoginRun RunLogin(std::vector<std::vector<std::string>> replies, const std::function<int(int port)>& login) {
  LoginRun run;
  // Declared outside the inner block because the peer's script writes through a pointer to it; the
  // peer is destroyed before the vector is moved into the result.
  std::vector<Package> seen;
  {
    ScriptedPeer peer(AnswerEach(std::move(replies), &seen));
    testing::internal::CaptureStdout();
    run.result = login(peer.port());
    run.output = testing::internal::GetCapturedStdout();
    // The client's connection is process-wide, so it is closed here to keep the next run from
    // inheriting it.
    vs_close();
  }
  run.requests = std::move(seen);
  return run;
}

// ---- Password login ---------------------------------------------------------

TEST(LoginPassword, StoresTokenAndLifetime) {
  set_session_token("old");
  // The fractional lifetime shows the truncation: 3600.7 seconds must be stored as 3600.
  const LoginRun run = RunLogin({{AuthReply("T-1", 3600.7)}},
                                [](int port) { return login_password("127.0.0.1", port, "alice", "s3cret", false); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, "Socket Connection Success!\n");
  EXPECT_EQ(session_token(), "T-1");
  EXPECT_EQ(session_token_lifetime(), 3600);
  ASSERT_EQ(run.requests.size(), 1u);
  const AuthenReq& sent = run.requests[0].auth_req();
  EXPECT_EQ(run.requests[0].type(), PKG_AUTH_REQ);
  EXPECT_EQ(sent.username(), "alice");
  EXPECT_EQ(sent.pwd_hash(), "s3cret");
  EXPECT_FALSE(sent.has_ishash());
}

// The connection is opened before the password is examined, hence the success line in the output.
// The prepared reply would let a login succeed, so the -1 can only come from the client's own
// refusal.
TEST(LoginPassword, EmptyPasswordNeverReachesTheServer) {
  const LoginRun run = RunLogin({{AuthReply("T", 3600)}},
                                [](int port) { return login_password("127.0.0.1", port, "alice", "", false); });
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.output, "Socket Connection Success!\nAuth Fail!\n");
  EXPECT_TRUE(run.requests.empty());
}

// A refused login replaces the earlier token with an empty one and ignores the token inside the
// refusal. A token check then follows with that empty token, which is why the peer needs a second
// reply; it is refused as well, and both messages precede the final failure line.
TEST(LoginPassword, RefusedLoginChecksTheEmptyTokenAndFails) {
  set_session_token("stale");
  ReplyAuthenReq refused;
  refused.set_is_ok(false);
  refused.set_token("must-not-be-kept");
  const LoginRun run = RunLogin(
      {{ReplyFrame(PKG_REPLY_AUTH_REQ, refused)}, {OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN, false)}},
      [](int port) { return login_password("127.0.0.1", port, "alice", "wrong", true); });
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.output,
            "Socket Connection Success!\nAUTH_REQ Reply is _NOT_ OK!\nToken(user='') invalid!\nAuth Fail!\n");
  ASSERT_EQ(run.requests.size(), 2u);
  EXPECT_EQ(run.requests[1].check_token_req().token(), "");
  EXPECT_EQ(session_token(), "");
}

// The first wait is derived from the lifetime in the login reply: 3600 seconds less 60 gives 3540
// seconds, or 3540000 ms. The hook must return false on its first call, since a second set_value
// on the same promise would throw.
TEST(LoginPassword, RefreshThreadStartsWithTheLoginLifetime) {
  std::promise<int64_t> first_period;
  set_refresh_wait([&first_period](std::chrono::milliseconds period) {
    first_period.set_value(period.count());
    return false;  // ends the thread
  });
  const LoginRun run = RunLogin({{AuthReply("T-2", 3600)}},
                                [](int port) { return login_password("127.0.0.1", port, "bob", "pw", true); });
  EXPECT_EQ(run.result, 0);
  auto future = first_period.get_future();
  // The refresh runs on its own thread, so the result may arrive after the login has returned. The
  // limit turns a thread that never starts into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), 3540000);
  set_refresh_wait(nullptr);
}

// The whole argument must equal the one-byte marker. The doubled marker and the marker followed by
// x rule out a prefix comparison, and a null pointer must give false without being read.
TEST(LoginChoice, OnlyTheExactMarkerSelectsTheMachineLogin) {
  const std::string marker = NIMBORA_MACHINE_LOGIN_MARKER;
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_TRUE(use_machine_login(marker.c_str()));
  EXPECT_FALSE(use_machine_login((marker + marker).c_str()));
  EXPECT_FALSE(use_machine_login((marker + "x").c_str()));
  EXPECT_FALSE(use_machine_login(""));
  EXPECT_FALSE(use_machine_login("x"));
  EXPECT_FALSE(use_machine_login(nullptr));
}

// ---- Machine token ----------------------------------------------------------

// Expected tokens computed independently (SHA-1 and Base64 of a scripting
// language's standard library) for K = kKey and C = "1262304000".
TEST(MachineToken, DigestCutsAndEncoding) {
  struct Case {
    const char* machine_id;
    size_t digest_text_length;
    const char* token;
  };
  // Each token encodes the time text, the digest text and the identifier. For HOST-390 that is 10
  // + 2 + 8 = 20 bytes, giving 28 Base64 characters; for HOST-145 it is 10 + 0 + 8 = 18 bytes,
  // giving 24 without padding. An empty identifier is still composed.
  const std::vector<Case> cases = {
      {"HOST-0", 15, "MTI2MjMwNDAwMHQt1PRnyccHFpTX1lIXHkhPU1QtMA=="},  // no zero byte in the first 15
      {"HOST-390", 2, "MTI2MjMwNDAwMHDaSE9TVC0zOTA="},                 // third byte zero
      {"HOST-145", 0, "MTI2MjMwNDAwMEhPU1QtMTQ1"},                     // first byte zero
      {"", 15, "MTI2MjMwNDAwMEtCRTocatMvx1Sdc+cgWg=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_machine_token(c.machine_id, kKey, "1262304000"), c.token) << c.machine_id;
  }
  uint8_t digest[20];
  // Bytes 1 to 20 hold no zero, so only the limit of 15 ends the text. The zero then placed at
  // index 2 ends it after two bytes.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(machine_digest_text(digest).size(), 15u);
  digest[2] = 0;
  EXPECT_EQ(machine_digest_text(digest), "\x01\x02");
}

// Gives each test an empty registry tree under a temporary directory and a valid machine key in
// the environment. The process id in the directory name keeps test processes running at the same
// time apart.
class MachineKeyEnv : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nimbora-login-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("NIMBORA_REGISTRY_ROOT", dir_.c_str(), 1);
    setenv("NIMBORA_MACHINE_KEY", kKey, 1);
    // Cleared so that a test which removes NIMBORA_MACHINE_KEY really has no key, whatever the
    // environment held before.
    unsetenv("NIMBORA_MACHINE_KEY_FILE");
  }
  void TearDown() override {
    unsetenv("NIMBORA_REGISTRY_ROOT");
    unsetenv("NIMBORA_MACHINE_KEY");
    unsetenv("NIMBORA_MACHINE_KEY_FILE");
    fs::remove_all(dir_);
  }
  // Stores a REG_SZ value: UTF-16LE units and a zero unit.
  void WriteUid(const char* key_path, const std::u16string& value) {
    const fs::path file = dir_ / "HKEY_LOCAL_MACHINE" / key_path / "NimboraUID";
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // Writes the low byte first, so the unit 0x0048 becomes 48 00. An empty value still produces a
    // two-byte file holding the zero unit, which differs from a value that does not exist.
    for (char16_t unit : value + u'\0') {
      out.put(static_cast<char>(unit & 0xFF));
      out.put(static_cast<char>(unit >> 8));
    }
  }
  fs::path dir_;
};

constexpr const char* kFirstKey = "SOFTWARE/Microsoft";
constexpr const char* kFallbackKey = "SOFTWARE/Wow6432Node/Microsoft";

TEST_F(MachineKeyEnv, RegistryValueUnderEitherKey) {
  struct Case {
    const char* name;
    std::optional<std::u16string> first;
    std::optional<std::u16string> fallback;
    MachineIdKeys keys;
    int result;
    std::string machine_id;  // when result is 0
    std::string output;      // after the connect line
  };
  const std::u16string too_long(32, u'x');  // 66 bytes with its zero unit
  // An absent optional writes no value and leads to error 2, while an empty string writes a value
  // without text and ends in error 0 when the fallback is empty too. With the fallback allowed, a
  // missing or empty first value moves on to the second key; with the first key only, the empty
  // value is accepted as the identifier. The size limit lies between 31 characters, 64 bytes with
  // the zero unit, and 32 characters, 66 bytes.
  const std::vector<Case> cases = {
      {"first key", u"HOST-0", u"HOST-390", MachineIdKeys::kWithFallback, 0, "HOST-0", ""},
      {"fallback key only", std::nullopt, u"HOST-390", MachineIdKeys::kWithFallback, 0, "HOST-390", ""},
      {"empty first value", u"", u"HOST-145", MachineIdKeys::kWithFallback, 0, "HOST-145", ""},
      {"31 characters fit", std::u16string(31, u'y'), std::nullopt, MachineIdKeys::kWithFallback, 0,
       std::string(31, 'y'), ""},
      {"surrogate pair", u"HOST-\U0001F600", std::nullopt, MachineIdKeys::kWithFallback, 0,
       "HOST-\xF0\x9F\x98\x80", ""},
      {"neither key", std::nullopt, std::nullopt, MachineIdKeys::kWithFallback, -1, "",
       "Get reg val fail! error=2\n"},
      {"both empty", u"", u"", MachineIdKeys::kWithFallback, -1, "", "Get reg val fail! error=0\n"},
      {"both too long", too_long, too_long, MachineIdKeys::kWithFallback, -1, "", "Get reg val fail! error=234\n"},
      {"first only, missing", std::nullopt, u"HOST-390", MachineIdKeys::kFirstOnly, -1, "",
       "Get reg val fail! error=2\n"},
      {"first only, empty value used", u"", u"HOST-390", MachineIdKeys::kFirstOnly, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so values written for the previous case have to be
    // removed here.
    fs::remove_all(dir_ / "HKEY_LOCAL_MACHINE");
    if (c.first) WriteUid(kFirstKey, *c.first);
    if (c.fallback) WriteUid(kFallbackKey, *c.fallback);
    set_session_token("before");
    const LoginRun run = RunLogin({}, [&](int port) { return login_machine("127.0.0.1", port, c.keys); });
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.output, "Socket Connection Success!\n" + c.output);
    EXPECT_TRUE(run.requests.empty()) << "the machine login sends nothing";
    if (c.result == 0) {
      EXPECT_EQ(session_token(), compose_machine_token(c.machine_id, kKey, NIMBORA_MACHINE_TIME_TEXT));
    } else {
      // A failed machine login leaves the earlier session token in place, unlike a refused
      // password login, which empties it.
      EXPECT_EQ(session_token(), "before");
    }
  }
}

// Uses the peer directly instead of RunLogin, because RunLogin closes the connection right after
// the login and the token check must still travel on it.
TEST_F(MachineKeyEnv, ComposedTokenIsPresentedWithTheNextRequest) {
  WriteUid(kFirstKey, u"HOST-0");
  std::vector<Package> seen;
  ScriptedPeer peer(AnswerEach({{OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)}}, &seen));
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_machine("127.0.0.1", peer.port()), 0);
  EXPECT_EQ(req_check_token(), 0);
  testing::internal::GetCapturedStdout();
  // The script fills seen, so it has to finish before the vector is examined.
  ASSERT_TRUE(peer.WaitDone());
  vs_close();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].check_token_req().token(), compose_machine_token("HOST-0", kKey, NIMBORA_MACHINE_TIME_TEXT));
}

// After a broken connection the machine login needs no exchange: the next
// request goes out on a new connection with the same composed token.
TEST_F(MachineKeyEnv, ReopenedConnectionPresentsTheSameMachineToken) {
  WriteUid(kFirstKey, u"HOST-0");
  std::vector<Package> first, second;
  // Builds a script that answers a single request and returns. Two such scripts serve two
  // connections in turn, each recording into its own vector, so the requests can be told apart by
  // connection.
  auto answer = [](std::vector<Package>* seen) {
    return [seen](PeerConnection& connection) {
      Package request;
      if (!connection.ReadRequest(&request)) return;
      seen->push_back(request);
      connection.Write(OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN));
    };
  };
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{answer(&first), answer(&second)});
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_machine("127.0.0.1", peer.port()), 0);
  EXPECT_EQ(req_check_token(), 0);
  // The first connection is closed by the peer once its script is done.
  for (int i = 0; i < 200 && vs_connection_idle_ok(); ++i) usleep(10000);
  EXPECT_EQ(req_check_token(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(peer.WaitDone());
  vs_close();
  const std::string token = compose_machine_token("HOST-0", kKey, NIMBORA_MACHINE_TIME_TEXT);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u) << "no login exchange on the new connection";
  EXPECT_EQ(second[0].check_token_req().token(), token);
}

TEST_F(MachineKeyEnv, KeyTextComesFromTheEnvironmentOrAFile) {
  std::string key;
  EXPECT_TRUE(read_machine_key(&key));
  EXPECT_EQ(key, kKey);

  // The variable holding the key itself takes precedence, so it must go before the file is
  // consulted.
  unsetenv("NIMBORA_MACHINE_KEY");
  const fs::path file = dir_ / "machine.key";
  setenv("NIMBORA_MACHINE_KEY_FILE", file.c_str(), 1);
  struct Case {
    const char* content;
    bool ok;
  };
  // Blanks and line ends around the key are dropped, but the 32 remaining characters must be
  // digits or A to F in upper case. The G is the first letter beyond that range.
  const std::vector<Case> cases = {
      {"FEDCBA9876543210FEDCBA9876543210\n", true},
      {"  FEDCBA9876543210FEDCBA9876543210  \r\n", true},
      {"fedcba9876543210fedcba9876543210\n", false},  // lower case
      {"FEDCBA9876543210FEDCBA987654321\n", false},   // 31 digits
      {"FEDCBA9876543210FEDCBA9876543210A\n", false}, // 33 digits
      {"GEDCBA9876543210FEDCBA9876543210\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the file and closes at the end of this statement, so the
    // content is on disk before the key is read.
    std::ofstream(file) << c.content;
    // A rejected key must leave the caller's string as it was, which this value makes visible.
    key = "unchanged";
    EXPECT_EQ(read_machine_key(&key), c.ok) << c.content;
    EXPECT_EQ(key, c.ok ? "FEDCBA9876543210FEDCBA9876543210" : "unchanged") << c.content;
  }
  fs::remove(file);
  EXPECT_FALSE(read_machine_key(&key)) << "file missing";
}

// The identifier is present, so the missing key is the only reason to fail; the earlier token must
// survive.
TEST_F(MachineKeyEnv, MissingKeyFailsTheMachineLogin) {
  WriteUid(kFirstKey, u"HOST-0");
  unsetenv("NIMBORA_MACHINE_KEY");
  set_session_token("before");
  const LoginRun run = RunLogin({}, [](int port) { return login_machine("127.0.0.1", port); });
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(session_token(), "before");
}

// ---- Token refresh ------------------------------------------------------------

TEST(TokenRefresh, PeriodRules) {
  struct Case {
    int32_t lifetime;
    int64_t period_ms;
  };
  // Above 60 seconds the renewal comes 60 seconds before expiry, so 61 gives 1000 ms. From 1 to 60
  // it comes after half the lifetime: 60 gives 30000 and 1 gives 500. Zero or less falls back to
  // one minute. The largest lifetime shows that the multiplication needs 64 bits.
  const std::vector<Case> cases = {
      {3600, 3540000}, {1800, 1740000}, {61, 1000},     {60, 30000},    {30, 15000},
      {1, 500},        {0, 60000},      {-10, 60000},   {INT32_MAX, (int64_t{INT32_MAX} - 60) * 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_period_ms(c.lifetime), c.period_ms) << c.lifetime;
}

TEST(TokenRefresh, LifetimeIsTruncatedTowardZero) {
  struct Case {
    double expired_time;
    int32_t lifetime;
  };
  // The fraction is dropped toward zero, so -61.5 gives -61 rather than -62. Values outside the
  // 32-bit range are clamped and NaN becomes 0, since converting such doubles directly is
  // undefined in C++.
  const std::vector<Case> cases = {
      {3600.0, 3600}, {1800.9, 1800}, {-0.9, 0}, {-61.5, -61}, {std::nan(""), 0}, {1e300, INT32_MAX},
      {-1e300, INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(lifetime_from_expired_time(c.expired_time), c.lifetime) << c.expired_time;
}

// The timer runs without real waiting: the wait hook records each period and
// ends the thread after the third.
TEST(TokenRefresh, RenewsThenKeepsTheOldTokenWhenRenewalFails) {
  ReplyUpdateToken renewed;
  renewed.set_is_ok(true);
  renewed.set_token("T-new");
  renewed.set_expired_time(1800.9);
  std::vector<int64_t> periods;
  set_refresh_wait([&periods](std::chrono::milliseconds period) {
    periods.push_back(period.count());
    // True lets the loop go on to a refresh, so three recorded waits mean two refreshes.
    return periods.size() < 3;
  });
  // The first refresh is accepted and takes the second wait from the new lifetime: 1800.9 is cut
  // to 1800, giving 1740000 ms. The second is refused, so the client checks the token it holds,
  // finds it valid and waits the one-minute default. That makes three requests for two refreshes.
  const PeerRun run = RunWithPeer({{ReplyFrame(PKG_REPLY_UPDATE_TOKEN, renewed)},
                                   {OkReply<ReplyUpdateToken>(PKG_REPLY_UPDATE_TOKEN, false)},
                                   {OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)}},
                                  [] {
                                    token_refresh_thread(3600);
                                    return 0;
                                  },
                                  "T-old");
  // The hook refers to the local vector, so it is removed before the vector goes out of scope.
  set_refresh_wait(nullptr);
  EXPECT_EQ(periods, (std::vector<int64_t>{3540000, 1740000, 60000}));
  EXPECT_EQ(session_token(), "T-new");
  EXPECT_EQ(run.output, "UPDATE_TOKEN Reply is _NOT_ OK!\n");
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[0].update_token().token(), "T-old");
  EXPECT_EQ(run.requests[1].update_token().token(), "T-new");
  EXPECT_EQ(run.requests[2].check_token_req().token(), "T-new");
}

TEST(TokenRefresh, FailedExchangeAndTokenlessReplyKeepTheOldToken) {
  ReplyUpdateToken tokenless;
  tokenless.set_is_ok(true);
  tokenless.set_expired_time(3600);
  std::string bad_crc = ReplyFrame(PKG_REPLY_UPDATE_TOKEN, tokenless);
  // Flips one bit of the last byte, so the frame keeps its length but no longer matches what was
  // built.
  bad_crc.back() ^= 0x40;
  for (const std::string& frame : {ReplyFrame(PKG_REPLY_UPDATE_TOKEN, tokenless), bad_crc}) {
    int64_t next = 0;
    const PeerRun run = RunWithPeer({{frame}}, [&] {
      next = token_refresh_timer();
      return 0;
    }, "T-keep");
    // Both an accepted reply without a token and a damaged frame lead to a retry in one minute,
    // not to the 3540000 ms that the reply's lifetime of 3600 would give.
    EXPECT_EQ(next, 60000);
    EXPECT_EQ(session_token(), "T-keep");
  }
}

}  // namespace
