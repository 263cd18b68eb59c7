// Two real servers on one PostgreSQL database, sharing one finish directory,
// with clients on both: a session made on one server is good on the other,
// and changes racing through different servers end as some serial order
// would leave them (two creates of one name: exactly one wins; a move into a
// directory racing that directory's deletion: never both, no entry lost or
// orphaned), and a registration acknowledged while the database keeps ending
// connections is stored. Skips without a PostgreSQL cluster outside CI;
// fails in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "protocol/framing.h"
#include "tests/support/postgres_cluster.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class MultiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    PostgresCluster* cluster = SharedPostgresCluster(&error);
    if (!cluster) {
      if (PostgresMustWork()) FAIL() << error;
      GTEST_SKIP() << "no PostgreSQL cluster: " << error;
    }
    url_ = cluster->CreateDatabase(&error);
    ASSERT_FALSE(url_.empty()) << error;
    ASSERT_EQ(first_.RunAdmin({"user", "add", "alice", "--database", url_}, "alice-pw\n"), 0) << first_.Log();
    second_.SetFinishDir(first_.finish_dir());
    for (VServerProcess* server : {&first_, &second_}) {
      server->SetExtraArgs({"--database", url_, "--gc-interval", "0"});
      ASSERT_TRUE(server->Start(&error)) << error << server->Log();
    }
  }

  // A logged-in client of alice on the server.
  bool Connect(VServerProcess& server, FrameClient* client, std::string* token) {
    return client->Connect(server.port()) && Login(*client, "alice", "alice-pw", token);
  }

  // Runs each action on a thread of its own, all let go at once.
  static void RunTogether(const std::vector<std::function<void()>>& actions) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (const auto& action : actions) {
      threads.emplace_back([&ready, &action, count = static_cast<int>(actions.size())] {
        ++ready;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ready.load() < count && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        action();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  std::string url_;
  VServerProcess first_;
  VServerProcess second_;
};

TEST_F(MultiServerTest, ATokenFromOneServerWorksOnTheOther) {
  FrameClient on_first, on_second;
  std::string token;
  ASSERT_TRUE(Connect(first_, &on_first, &token));
  ASSERT_TRUE(on_second.Connect(second_.port()));

  cw::Package reply;
  ASSERT_TRUE(on_second.Exchange(CheckTokenRequest(token), &reply));
  EXPECT_TRUE(reply.reply_check_token().is_ok());
  EXPECT_EQ(reply.reply_check_token().username(), "alice");
  ASSERT_TRUE(on_second.Exchange(ListDirRequest(token, 0), &reply));
  EXPECT_TRUE(reply.reply_list_dir().is_ok());

  // Renewed on the second server, the new token is good on the first.
  ASSERT_TRUE(on_second.Exchange(UpdateTokenRequest(token), &reply));
  ASSERT_TRUE(reply.reply_update_token().is_ok());
  std::string renewed = reply.reply_update_token().token();
  ASSERT_FALSE(renewed.empty());
  ASSERT_TRUE(on_first.Exchange(CreateDirRequest(renewed, 0, "made-with-renewed"), &reply));
  EXPECT_TRUE(reply.reply_create_directory().is_ok());
  ASSERT_TRUE(on_second.Exchange(CheckTokenRequest("not-a-token"), &reply));
  EXPECT_FALSE(reply.reply_check_token().is_ok());
}

TEST_F(MultiServerTest, CreatesOfOneNameThroughBothServersLetExactlyOneWin) {
  constexpr int kClientsPerServer = 2;
  constexpr int kRounds = 20;
  std::vector<std::unique_ptr<FrameClient>> clients;
  std::vector<std::string> tokens;
  for (VServerProcess* server : {&first_, &second_}) {
    for (int i = 0; i < kClientsPerServer; ++i) {
      clients.push_back(std::make_unique<FrameClient>());
      tokens.emplace_back();
      ASSERT_TRUE(Connect(*server, clients.back().get(), &tokens.back()));
    }
  }
  const char* const spellings[] = {"race-%d", "RACE-%d", "Race-%d", "rAcE-%d"};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> ok(clients.size(), -1);
    std::vector<std::function<void()>> actions;
    for (size_t c = 0; c < clients.size(); ++c) {
      char name[32];
      std::snprintf(name, sizeof name, spellings[c % 4], round);
      actions.push_back([&, c, name = std::string(name)] {
        cw::Package reply;
        if (clients[c]->Exchange(CreateDirRequest(tokens[c], 0, name), &reply)) {
          ok[c] = reply.reply_create_directory().is_ok() ? 1 : 0;
        }
      });
    }
    RunTogether(actions);
    EXPECT_EQ(std::count(ok.begin(), ok.end(), -1), 0) << "a request got no reply";
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 1) << "round " << round;
  }
  cw::Package reply;
  ASSERT_TRUE(clients[0]->Exchange(ListDirRequest(tokens[0], 0), &reply));
  std::vector<std::string> names;
  for (const auto& dir : reply.reply_list_dir().subdirs()) names.push_back(Lower(dir.name()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name is held twice";
  EXPECT_EQ(names.size(), static_cast<size_t>(kRounds));
}

TEST_F(MultiServerTest, MovesRacingADeleteOfTheirTargetNeverLoseAnEntry) {
  // Movers on both servers move a directory each into the target while a
  // client of the second server deletes the target. In a serial order either
  // the deletion comes first (every move is refused: its target is gone) or
  // a move does (the deletion is refused: the target holds a live entry, and
  // every move succeeds).
  constexpr int kMovers = 3;
  constexpr int kRounds = 30;
  std::vector<std::unique_ptr<FrameClient>> movers;
  std::vector<std::string> tokens;
  for (int i = 0; i < kMovers; ++i) {
    movers.push_back(std::make_unique<FrameClient>());
    tokens.emplace_back();
    ASSERT_TRUE(Connect(i % 2 ? second_ : first_, movers.back().get(), &tokens.back()));
  }
  FrameClient deleter;
  std::string deleter_token;
  ASSERT_TRUE(Connect(second_, &deleter, &deleter_token));
  int deletes_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    cw::Package reply;
    ASSERT_TRUE(deleter.Exchange(CreateDirRequest(deleter_token, 0, "dst-" + std::to_string(round)), &reply));
    int64_t target = reply.reply_create_directory().dir().dirid();
    std::vector<int64_t> sources;
    std::vector<std::string> names;
    for (int i = 0; i < kMovers; ++i) {
      names.push_back("src-" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(deleter.Exchange(CreateDirRequest(deleter_token, 0, names.back()), &reply));
      sources.push_back(reply.reply_create_directory().dir().dirid());
      ASSERT_GT(sources.back(), 0);
    }
    ASSERT_GT(target, 0);

    std::vector<int> moved(kMovers, -1);
    int deleted = -1;
    std::vector<std::function<void()>> actions;
    for (int i = 0; i < kMovers; ++i) {
      actions.push_back([&, i] {
        cw::Package r;
        if (movers[i]->Exchange(MoveDirRequest(tokens[i], sources[i], target, names[i]), &r)) {
          moved[i] = r.reply_move_dir().is_ok() ? 1 : 0;
        }
      });
    }
    actions.push_back([&, round] {
      // The moves take longer than the deletion: the deletion starts a
      // little later each round, so that it meets them at different points.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
      cw::Package r;
      if (deleter.Exchange(DelDirRequest(deleter_token, target), &r)) deleted = r.reply_del_dir().is_ok() ? 1 : 0;
    });
    RunTogether(actions);
    ASSERT_NE(deleted, -1);
    ASSERT_EQ(std::count(moved.begin(), moved.end(), -1), 0);
    EXPECT_EQ(std::count(moved.begin(), moved.end(), deleted ? 0 : 1), kMovers)
        << "deleted " << deleted << ", moves " << moved[0] << moved[1] << moved[2];
    deletes_won += deleted;

    // Every source is live in exactly one live directory: the target when
    // its move won, else the root.
    ASSERT_TRUE(deleter.Exchange(ListDirRequest(deleter_token, 0), &reply));
    std::vector<int64_t> live_in_root;
    bool target_live = false;
    for (const auto& dir : reply.reply_list_dir().subdirs()) {
      live_in_root.push_back(dir.dir_id());
      target_live |= dir.dir_id() == target;
    }
    EXPECT_EQ(target_live, deleted == 0);
    ASSERT_TRUE(deleter.Exchange(ListDirRequest(deleter_token, target), &reply));
    std::vector<int64_t> live_in_target;
    for (const auto& dir : reply.reply_list_dir().subdirs()) live_in_target.push_back(dir.dir_id());
    for (int i = 0; i < kMovers; ++i) {
      int in_root = static_cast<int>(std::count(live_in_root.begin(), live_in_root.end(), sources[i]));
      int in_target = static_cast<int>(std::count(live_in_target.begin(), live_in_target.end(), sources[i]));
      EXPECT_EQ(in_root + in_target, 1) << "source " << i;
      EXPECT_EQ(in_target, moved[i]) << "source " << i;
    }
  }
  std::printf("deletions that won the race: %d of %d\n", deletes_won, kRounds);
}

TEST_F(MultiServerTest, SerializationFailuresAreRetriedUnseen) {
  // The database fails the first inserts of directories as PostgreSQL fails
  // a transaction that lost a conflict; a sequence counts them, since it
  // survives the roll-back of the failed transaction.
  std::string error;
  for (const char* sql : {
           "CREATE SEQUENCE injected_failures",
           "CREATE FUNCTION fail_early() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF nextval('injected_failures') <= 3 THEN "
           "RAISE EXCEPTION 'injected' USING ERRCODE = 'serialization_failure'; END IF; "
           "RETURN NEW; END $$",
           "CREATE TRIGGER fail_early BEFORE INSERT ON dirs FOR EACH ROW EXECUTE FUNCTION fail_early()",
       }) {
    ASSERT_GE(ExecuteSql(url_, sql, {}, &error), 0) << error;
  }
  FrameClient client;
  std::string token;
  ASSERT_TRUE(Connect(first_, &client, &token));

  cw::Package reply;
  ASSERT_TRUE(client.Exchange(CreateDirRequest(token, 0, "alone"), &reply));
  EXPECT_TRUE(reply.reply_create_directory().is_ok());

  // Two requests sent together form a group with one transaction: the group
  // is served again whole, and each request takes effect once.
  ASSERT_TRUE(ExecuteSql(url_, "SELECT setval('injected_failures', 1, false)", {}, &error) >= 0) << error;
  cw::Package first_request = CreateDirRequest(token, 0, "grouped-1");
  cw::Package second_request = CreateDirRequest(token, 0, "grouped-2");
  ASSERT_TRUE(client.SendRaw(build_frame(first_request.SerializeAsString()) +
                             build_frame(second_request.SerializeAsString())));
  for (int i = 0; i < 2; ++i) {
    std::string payload;
    ASSERT_TRUE(client.ReceivePayload(&payload));
    ASSERT_TRUE(reply.ParseFromString(payload));
    EXPECT_TRUE(reply.reply_create_directory().is_ok()) << i;
  }
  ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &reply));
  std::vector<std::string> names;
  for (const auto& dir : reply.reply_list_dir().subdirs()) names.push_back(dir.name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alone", "grouped-1", "grouped-2"}));
  EXPECT_EQ(ExecuteSql(url_, "SELECT 1 FROM injected_failures WHERE last_value > 3", {}, &error), 1)
      << "the failures were not injected";
}

TEST_F(MultiServerTest, GcOnTheSharedStoreKeepsWhatEitherServerRegistered) {
  FrameClient on_first, on_second;
  std::string first_token, second_token;
  ASSERT_TRUE(Connect(first_, &on_first, &first_token));
  ASSERT_TRUE(Connect(second_, &on_second, &second_token));
  std::string kept_first = PlaceContent(first_.finish_dir(), "registered through the first server");
  std::string kept_second = PlaceContent(first_.finish_dir(), "registered through the second server");
  std::string unreferenced = PlaceContent(first_.finish_dir(), "never registered");
  cw::Package reply;
  ASSERT_TRUE(on_first.Exchange(UpdateFileRequest(first_token, 0, "a", 35, kept_first), &reply));
  ASSERT_TRUE(reply.reply_update_file().is_ok());
  ASSERT_TRUE(on_second.Exchange(UpdateFileRequest(second_token, 0, "b", 36, kept_second), &reply));
  ASSERT_TRUE(reply.reply_update_file().is_ok());

  std::string out;
  ASSERT_EQ(second_.RunAdmin({"gc", "--database", url_, "--finish", first_.finish_dir(), "--grace", "0"}, "", &out),
            0)
      << out << second_.Log();
  EXPECT_EQ(access(ContentPath(first_.finish_dir(), kept_first).c_str(), F_OK), 0);
  EXPECT_EQ(access(ContentPath(first_.finish_dir(), kept_second).c_str(), F_OK), 0);
  EXPECT_NE(access(ContentPath(first_.finish_dir(), unreferenced).c_str(), F_OK), 0) << out;
}

TEST_F(MultiServerTest, ConnectionsToTheDatabaseEndedByItAreMadeAnew) {
  FrameClient client;
  std::string token;
  ASSERT_TRUE(Connect(first_, &client, &token));
  cw::Package reply;
  ASSERT_TRUE(client.Exchange(CreateDirRequest(token, 0, "before"), &reply));
  ASSERT_TRUE(reply.reply_create_directory().is_ok());
  std::string error;
  ASSERT_GT(ExecuteSql(url_,
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()",
                       {}, &error),
            0)
      << error;
  ASSERT_TRUE(client.Exchange(CreateDirRequest(token, 0, "after"), &reply));
  EXPECT_TRUE(reply.reply_create_directory().is_ok()) << first_.Log();
  ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &reply));
  EXPECT_TRUE(reply.reply_list_dir().is_ok());
  EXPECT_EQ(reply.reply_list_dir().subdirs_size(), 2);
}

// Registrations through both servers while the database ends every
// connection again and again, in the middle of requests too: a server
// answers a registration only after its commit, so every one acknowledged
// is stored with its bytes, and none is refused for it. A client whose
// connection ends sends it again on a new one (which may store it twice, as
// a second version).
TEST_F(MultiServerTest, RegistrationsAcknowledgedWhileTheDatabaseEndsConnectionsAreAllStored) {
  constexpr int kClients = 4;
  constexpr int kFiles = 40;
  std::string token;
  {
    FrameClient client;
    ASSERT_TRUE(Connect(first_, &client, &token));
  }
  struct Placed {
    std::string name, digest;
    int64_t size = 0;
  };
  std::vector<std::vector<Placed>> files(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes = "client " + std::to_string(c) + " file " + std::to_string(i);
      files[c].push_back({"c" + std::to_string(c) + "-" + std::to_string(i),
                          PlaceContent(first_.finish_dir(), bytes), static_cast<int64_t>(bytes.size())});
    }
  }
  std::atomic<int> finished{0}, acknowledged{0}, cut{0}, refused{0};
  std::atomic<bool> ending{true};
  std::vector<std::vector<bool>> ok(kClients, std::vector<bool>(kFiles, false));
  std::vector<std::function<void()>> actions;
  for (int c = 0; c < kClients; ++c) {
    actions.push_back([&, c] {
      VServerProcess& server = c % 2 == 0 ? first_ : second_;
      FrameClient client;
      for (int i = 0; i < kFiles; ++i) {
        // On a slow machine a request may meet the ending of its database
        // connection many times in a row; it is tried for as long as the
        // endings go on, and a few times after them.
        for (int attempt = 0; (attempt < 50 || ending.load()) && !ok[c][i]; ++attempt) {
          if (!client.connected() && !client.Connect(server.port())) continue;
          cw::Package reply;
          const Placed& file = files[c][i];
          if (!client.Exchange(UpdateFileRequest(token, 0, file.name, file.size, file.digest), &reply)) {
            client.Close();
            ++cut;
            continue;
          }
          ok[c][i] = reply.reply_update_file().is_ok();
          if (!ok[c][i]) ++refused;
        }
        if (ok[c][i]) ++acknowledged;
      }
      ++finished;
    });
  }
  actions.push_back([&] {
    for (int round = 0; round < 2000 && finished.load() < kClients; ++round) {
      ExecuteSql(url_,
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND backend_type = 'client backend' AND pid <> pg_backend_pid()");
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + round % 7));
    }
    ending = false;
  });
  RunTogether(actions);
  EXPECT_EQ(acknowledged.load(), kClients * kFiles)
      << "refused: " << refused.load() << ", cut: " << cut.load() << first_.Log() << second_.Log();
  // A transaction whose database connection ended before its commit was
  // sent did not commit: the server runs it again on a new connection and
  // never refuses the registration for it.
  EXPECT_EQ(refused.load(), 0) << first_.Log() << second_.Log();
  std::printf("connections cut under a client: %d, registrations refused: %d\n", cut.load(), refused.load());

  FrameClient client;
  ASSERT_TRUE(client.Connect(first_.port()));
  cw::Package reply;
  ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &reply));
  ASSERT_TRUE(reply.reply_list_dir().is_ok());
  std::map<std::string, const cw::FileStruct*> listed;
  for (const cw::FileStruct& file : reply.reply_list_dir().subfiles()) listed[file.name()] = &file;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kFiles; ++i) {
      if (!ok[c][i]) continue;
      const Placed& file = files[c][i];
      auto found = listed.find(file.name);
      ASSERT_NE(found, listed.end()) << file.name << " was acknowledged but is not stored";
      EXPECT_EQ(found->second->size(), file.size) << file.name;
      EXPECT_EQ(found->second->hash(), file.digest) << file.name;
      EXPECT_EQ(access(ContentPath(first_.finish_dir(), file.digest).c_str(), F_OK), 0) << file.name;
    }
  }
}

}  // namespace
}  // namespace nimbora_test
