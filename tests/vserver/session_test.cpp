// Logins, token renewal and expiry, and the machine token, against the real
// server.
#include <chrono>
#include <thread>
#include <vector>

#include "protocol/machine_token.h"
#include "tests/support/postgres_cluster.h"
#include "tests/vserver/store_client.h"

#include "build_settings.h"

namespace nimbora_test {
namespace {

// Adds nothing to the base, but gives these tests a suite of their own. Accounts, keys and extra
// arguments are set in each test before the server is started, as they differ from test to test.
class SessionTest : public BackendTest {};

TEST_P(SessionTest, PasswordLoginIssuesLongRandomTokensAndRefusesWrongCredentials) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "correct horse"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));

  std::string first, second;
  double lifetime = 0;
  ASSERT_TRUE(Login(client, "alice", "correct horse", &first, &lifetime)) << server.Log();
  ASSERT_TRUE(Login(client, "alice", "correct horse", &second));
  EXPECT_EQ(lifetime, 3600);
  EXPECT_GE(first.size(), 32u);  // at least 128 bits of randomness, as hex
  EXPECT_NE(first, second);

  // Near misses of the right credentials: a trailing space, a different case, an unknown user and
  // empty fields. All must get the same error code, so the answer doesn't reveal whether the
  // account exists.
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"alice", "correct horse "}, {"alice", "Correct horse"}, {"nobody", "correct horse"},
                 {"alice", ""},               {"", ""}};
  for (const Case& c : refused) {
    cw::Package reply;
    ASSERT_TRUE(client.Exchange(AuthRequest(c.user, c.password), &reply));
    EXPECT_EQ(reply.type(), cw::PKG_REPLY_AUTH_REQ);
    EXPECT_FALSE(reply.reply_auth_req().is_ok()) << c.user << "/" << c.password;
    EXPECT_EQ(reply.reply_auth_req().err_code(), comm_version::ERR_PWD_ERROR);
    EXPECT_FALSE(reply.reply_auth_req().has_token());
  }
  // The password and the token never reach the server's output.
  EXPECT_EQ(server.Log().find("correct horse"), std::string::npos);
  // The token was handed out by this server earlier in the test, so a log line that printed it
  // would be found here.
  EXPECT_EQ(server.Log().find(first), std::string::npos);
}

TEST_P(SessionTest, TokensAreStoredOnlyAsDigests) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  ASSERT_TRUE(server.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  std::string token;
  ASSERT_TRUE(Login(client, "alice", "pw", &token));
  // Stopped first, so that what is examined below is the state the server leaves behind.
  ASSERT_TRUE(server.Stop());
  if (GetParam() == StoreBackend::kPostgresql) {
    // The number of tables with a row whose text holds the given text.
    auto tables_holding = [&](const std::string& text) {
      std::string error;
      int64_t tables = ExecuteSql(server.database(),
                                  "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
                                  "strpos(query_to_xml(format('SELECT * FROM %I', table_name), true, false, '')::text, "
                                  "$1) > 0",
                                  {text}, &error);
      EXPECT_GE(tables, 0) << error;
      return tables;
    };
    EXPECT_EQ(tables_holding(token), 0);
    // The angle brackets match a column whose whole value is pw. The two letters alone could turn
    // up by chance inside a digest or a name.
    EXPECT_EQ(tables_holding(">pw<"), 0);
    // Proves that the search works at all: the password hash must be found. Without this, a query
    // that never matched anything would pass the two checks above.
    EXPECT_GT(tables_holding("$argon2id$"), 0);
    return;
  }
  // SQLite may keep recent changes in the write-ahead log before they reach the main file, so both
  // are searched.
  std::string database = ReadFileBytes(server.data_dir() + "/nimbora-vs.db") +
                         ReadFileBytes(server.data_dir() + "/nimbora-vs.db-wal");
  ASSERT_FALSE(database.empty());
  EXPECT_EQ(database.find(token), std::string::npos);
  EXPECT_EQ(database.find("pw\n"), std::string::npos);
  EXPECT_NE(database.find("$argon2id$"), std::string::npos);
}

TEST_P(SessionTest, RenewalKeepsTheOldTokenForTheGracePeriodOnly) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  // Shortens the grace period to one second so that the test can wait it out. It has to be set
  // before Start, which passes it on the command line.
  server.SetExtraArgs({"--token-grace", "1"});
  ASSERT_TRUE(server.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  std::string old_token;
  ASSERT_TRUE(Login(client, "alice", "pw", &old_token));

  cw::Package reply;
  ASSERT_TRUE(client.Exchange(UpdateTokenRequest(old_token), &reply));
  ASSERT_TRUE(reply.reply_update_token().is_ok());
  std::string new_token = reply.reply_update_token().token();
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(reply.reply_update_token().expired_time(), 3600);
  EXPECT_EQ(reply.reply_update_token().username(), "alice");

  // Right after the renewal both work.
  for (const std::string& token : {old_token, new_token}) {
    ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &reply));
    EXPECT_TRUE(reply.reply_list_dir().is_ok());
  }
  // Half a second more than the grace period. The new token has the normal lifetime of 3600
  // seconds and must still work afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(client.Exchange(ListDirRequest(old_token, 0), &reply));
  EXPECT_FALSE(reply.reply_list_dir().is_ok());
  EXPECT_EQ(reply.reply_list_dir().err_code(), comm_version::ERR_TOKEN_TIMEOUT);
  ASSERT_TRUE(client.Exchange(ListDirRequest(new_token, 0), &reply));
  EXPECT_TRUE(reply.reply_list_dir().is_ok());
  // An expired token cannot be renewed.
  ASSERT_TRUE(client.Exchange(UpdateTokenRequest(old_token), &reply));
  EXPECT_FALSE(reply.reply_update_token().is_ok());
}

TEST_P(SessionTest, ExpiredTokenIsRefusedAndCheckNamesItsAccount) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  // With a lifetime of one second, the first check below has to follow the login quickly, and the
  // sleep of 1.3 seconds is enough to pass the end.
  server.SetExtraArgs({"--token-lifetime", "1"});
  ASSERT_TRUE(server.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  std::string token;
  double lifetime = 0;
  ASSERT_TRUE(Login(client, "alice", "pw", &token, &lifetime));
  EXPECT_EQ(lifetime, 1);

  cw::Package reply;
  ASSERT_TRUE(client.Exchange(CheckTokenRequest(token), &reply));
  EXPECT_TRUE(reply.reply_check_token().is_ok());
  EXPECT_EQ(reply.reply_check_token().username(), "alice");

  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(client.Exchange(CheckTokenRequest(token), &reply));
  EXPECT_FALSE(reply.reply_check_token().is_ok());
  // An expired token is refused but still recognized, so the reply names its account. That differs
  // from the unknown token at the end, which gets no name.
  EXPECT_EQ(reply.reply_check_token().username(), "alice");
  // Shows that expiry also holds for an ordinary request, which answers with ERR_TOKEN_TIMEOUT.
  ASSERT_TRUE(client.Exchange(UsedSizeRequest(token), &reply));
  EXPECT_FALSE(reply.reply_get_info_by_category().is_ok());
  EXPECT_EQ(reply.reply_get_info_by_category().err_code(), comm_version::ERR_TOKEN_TIMEOUT);

  // A token the server never issued is refused without a name.
  ASSERT_TRUE(client.Exchange(CheckTokenRequest("0123456789abcdef0123456789abcdef"), &reply));
  EXPECT_FALSE(reply.reply_check_token().is_ok());
  EXPECT_FALSE(reply.reply_check_token().has_username());
}

TEST_P(SessionTest, MachineTokenIsAcceptedOnlyForARegisteredMachineAndTheRightKey) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  // Registered before the key is set, so this admin command runs without a key. The server itself
  // gets the key on the next line, before it starts.
  ASSERT_TRUE(server.AddMachine("MACHINE-42", "alice"));
  server.SetMachineKey(kTestMachineKey);
  ASSERT_TRUE(server.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));

  // The token depends on this text as well as on the identifier and the key, so both sides must
  // use the same one.
  const std::string time_text = NIMBORA_MACHINE_TIME_TEXT;
  // Each refused case differs from the accepted first one in a single field, so a failure points
  // at the part that was not checked.
  struct Case {
    std::string uid, key, time;
    bool accepted;
  } cases[] = {
      {"MACHINE-42", kTestMachineKey, time_text, true},
      {"MACHINE-43", kTestMachineKey, time_text, false},            // not registered
      {"MACHINE-42", "FEDCBA9876543210FEDCBA9876543210", time_text, false},  // other key
      {"MACHINE-42", kTestMachineKey, "1262304001", false},          // other time text
      {"machine-42", kTestMachineKey, time_text, false},             // identifiers keep their case
  };
  // Every token is tried with a check and with a real request, since both have to reach the same
  // verdict.
  for (const Case& c : cases) {
    std::string token = compose_machine_token(c.uid, c.key, c.time);
    cw::Package reply;
    ASSERT_TRUE(client.Exchange(CheckTokenRequest(token), &reply));
    EXPECT_EQ(reply.reply_check_token().is_ok(), c.accepted) << c.uid << " " << c.key << " " << c.time;
    ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &reply));
    EXPECT_EQ(reply.reply_list_dir().is_ok(), c.accepted) << c.uid;
  }
  // The machine's account is alice's: what it creates, alice sees.
  std::string machine_token = compose_machine_token("MACHINE-42", kTestMachineKey, time_text);
  cw::Package reply;
  ASSERT_TRUE(client.Exchange(CreateDirRequest(machine_token, 0, "from-machine"), &reply));
  ASSERT_TRUE(reply.reply_create_directory().is_ok());
  std::string alice_token;
  ASSERT_TRUE(Login(client, "alice", "pw", &alice_token));
  ASSERT_TRUE(client.Exchange(ListDirRequest(alice_token, 0), &reply));
  ASSERT_EQ(reply.reply_list_dir().subdirs_size(), 1);
  EXPECT_EQ(reply.reply_list_dir().subdirs(0).name(), "from-machine");

  // Once the identifier is removed, its token stops working.
  ASSERT_EQ(server.RunAdmin({"machine", "del", "MACHINE-42"}), 0);
  // The server was not restarted and the connection is the same, so the removal has to take effect
  // on a running server.
  ASSERT_TRUE(client.Exchange(CheckTokenRequest(machine_token), &reply));
  EXPECT_FALSE(reply.reply_check_token().is_ok());
}

TEST_P(SessionTest, ServerWithoutKeyRefusesMachineTokensAndWrongKeyStopsStart) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  ASSERT_TRUE(server.AddMachine("MACHINE-42", "alice"));
  ASSERT_TRUE(server.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  cw::Package reply;
  // This token would be accepted if the server had the key, as the identifier is registered. The
  // refusal is therefore due to the absent key alone.
  ASSERT_TRUE(client.Exchange(
      CheckTokenRequest(compose_machine_token("MACHINE-42", kTestMachineKey, NIMBORA_MACHINE_TIME_TEXT)), &reply));
  EXPECT_FALSE(reply.reply_check_token().is_ok());
  ASSERT_TRUE(server.Stop());

  server.SetMachineKey("0123456789abcdef0123456789abcdef");  // lower case: not a key text
  std::string error;
  // A malformed key has to stop the start with a message about it, instead of letting the server
  // run as if no key were set.
  EXPECT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("machine key"), std::string::npos) << error;
}

// Identifiers whose key digest a zero byte cuts short make tokens that are
// cheap to guess: "machine add" refuses them, and a server that finds one
// registered from before says so when it starts.
TEST_P(SessionTest, MachineIdsWithACutDigestAreRefusedAndWarnedAbout) {
  const std::string time_text = NIMBORA_MACHINE_TIME_TEXT;
  // About one identifier in 17 has a zero among the 15 bytes the token takes.
  std::vector<std::string> cuts;
  std::string whole;
  // Searches until it has two cut identifiers and one whole one. At one in 17 that takes about 35
  // tries on average, so the limit of 10000 only guards against an endless loop.
  for (int i = 0; i < 10000 && (cuts.size() < 2 || whole.empty()); ++i) {
    std::string uid = "HOST-" + std::to_string(i);
    if (machine_digest_is_cut(uid, kTestMachineKey, time_text)) {
      cuts.push_back(uid);
    } else {
      // Overwritten on each pass, so whole ends as the last uncut identifier tried. Any one will
      // do.
      whole = uid;
    }
  }
  ASSERT_GE(cuts.size(), 2u);
  ASSERT_FALSE(whole.empty());
  const std::string& cut = cuts[0];

  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "pw"));
  // Without the key nothing can be checked: added, with a note.
  ASSERT_TRUE(server.AddMachine(cut, "alice"));
  // From here on the admin commands know the key and can check. The first cut identifier is
  // already stored by now, which sets up the warning expected at the start below.
  server.SetMachineKey(kTestMachineKey);
  EXPECT_NE(server.RunAdmin({"machine", "add", cuts[1], "alice"}), 0);
  EXPECT_NE(ReadFileBytes(server.root_dir() + "/admin.err").find("choose another machine id"), std::string::npos);
  EXPECT_TRUE(server.AddMachine(whole, "alice"));
  std::string out;
  ASSERT_EQ(server.RunAdmin({"machine", "list"}, "", &out), 0);
  EXPECT_NE(out.find(whole + " alice"), std::string::npos) << out;
  // A refused identifier must leave no entry behind, so a non-zero exit code alone is not enough.
  EXPECT_EQ(out.find(cuts[1]), std::string::npos) << out;

  ASSERT_TRUE(server.Start());
  const std::string log = server.Log();
  // The start succeeds in spite of the cut identifier: it is reported, not removed. The next check
  // makes sure that the warning is not given for every machine.
  EXPECT_NE(log.find("warning: machine '" + cut + "'"), std::string::npos) << log;
  EXPECT_EQ(log.find("warning: machine '" + whole + "'"), std::string::npos) << log;
  // The composition is unchanged: the registered identifier's token still
  // works as peers compute it.
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  cw::Package reply;
  ASSERT_TRUE(client.Exchange(CheckTokenRequest(compose_machine_token(whole, kTestMachineKey, time_text)), &reply));
  EXPECT_TRUE(reply.reply_check_token().is_ok());
}

TEST_P(SessionTest, NewPasswordEndsOldSessions) {
  VServerProcess& server = server_;
  ASSERT_TRUE(server.AddAccount("alice", "old"));
  ASSERT_TRUE(server.Start());
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  std::string token;
  ASSERT_TRUE(Login(client, "alice", "old", &token));
  // Run while the server is up and the session is open, with the new password on standard input.
  // The old token must fail at the next request, without a restart.
  ASSERT_EQ(server.RunAdmin({"user", "passwd", "alice"}, "new\n"), 0);
  cw::Package reply;
  ASSERT_TRUE(client.Exchange(CheckTokenRequest(token), &reply));
  EXPECT_FALSE(reply.reply_check_token().is_ok());
  // The old token and the old password are separate ways in, so both are tested. The last login
  // then shows that the account itself still works.
  EXPECT_FALSE(Login(client, "alice", "old", &token));
  EXPECT_TRUE(Login(client, "alice", "new", &token));
}

// Runs the session tests on each backend as well, since tokens, accounts and machines are kept in
// the store.
INSTANTIATE_TEST_SUITE_P(, SessionTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
