// The store's database interface on both engines: values come back exactly
// (digests byte for byte), names are unique per directory without regard to
// ASCII case only and list in SQLite's NOCASE order, identifiers are never
// reused, savepoints undo only their own work (also after a failed
// statement), statements run together give each its own rows, writers take
// turns, upgrades may run from several servers at
// once, and one content sweep holds the store's sweep lock. The PostgreSQL
// runs stand on a throwaway cluster; they skip without one, and fail in CI.
#include "vserver/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "protocol/errcode.pb.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"
#include "vserver/schema.h"
#include "vserver/tree_store.h"

namespace {

using comm_version::ERR_NAME_CONFLICT;
using comm_version::ERR_OK;

class DatabaseTest : public ::testing::TestWithParam<DatabaseEngine> {
 protected:
  void SetUp() override {
    if (!NewStore(&location_)) {
      if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
      FAIL() << "no store";
    }
    db_ = Open(location_);
    ASSERT_TRUE(db_);
    std::string error;
    ASSERT_TRUE(MigrateSchema(*db_, &error)) << error;
    Transaction transaction(*db_, TransactionKind::kWrite);
    scope_.account_id = 1;
    ASSERT_EQ(CreateStoreRoot(*db_, scope_.account_id, 1000, &scope_.root_dir_id), ERR_OK);
    ASSERT_TRUE(transaction.Commit());
  }

  // An empty store of the engine under test; skips the test when PostgreSQL
  // cannot be started outside CI.
  bool NewStore(DatabaseLocation* location) {
    location->engine = GetParam();
    if (GetParam() == DatabaseEngine::kSqlite) {
      location->target = temp_.Sub("store-" + std::to_string(stores_++) + ".db");
      return true;
    }
    std::string error;
    nimbora_test::PostgresCluster* cluster = nimbora_test::SharedPostgresCluster(&error);
    if (!cluster) {
      if (nimbora_test::PostgresMustWork()) ADD_FAILURE() << error;
      else skip_reason_ = "no PostgreSQL cluster: " + error;
      return false;
    }
    location->target = cluster->CreateDatabase(&error);
    EXPECT_FALSE(location->target.empty()) << error;
    return !location->target.empty();
  }

  std::unique_ptr<Database> Open(const DatabaseLocation& location) {
    std::string error;
    std::unique_ptr<Database> db = OpenDatabase(location, true, &error, false);
    EXPECT_TRUE(db) << error;
    return db;
  }

  int MakeDir(Database& db, const std::string& name, DirRecord* made = nullptr) {
    Transaction transaction(db, TransactionKind::kWrite);
    DirRecord record;
    int rc = CreateDirectory(db, scope_, 0, name, 0, 1000, &record);
    if (rc == ERR_OK && !transaction.Commit()) return -1;
    if (made) *made = record;
    return rc;
  }

  std::vector<std::string> ListedNames() {
    Transaction transaction(*db_, TransactionKind::kRead);
    DirListing listing;
    EXPECT_EQ(ListDirectory(*db_, scope_, 0, &listing), ERR_OK);
    std::vector<std::string> names;
    for (const DirRecord& dir : listing.dirs) names.push_back(dir.name);
    return names;
  }

  nimbora_test::TempDir temp_{"nimbora-database"};
  int stores_ = 0;
  std::string skip_reason_;
  DatabaseLocation location_;
  std::unique_ptr<Database> db_;
  StoreScope scope_;
};

TEST_P(DatabaseTest, ValuesComeBackExactly) {
  struct Case {
    std::string digest;
    int64_t number;
    double time;
    std::string text;
  };
  const Case cases[] = {
      {std::string("\0\xff\x00\x7f\\x41", 7), std::numeric_limits<int64_t>::max(), 0.1, "o'? $1 é"},
      {"", std::numeric_limits<int64_t>::min(), 1e300, ""},
      {std::string(20, '\0'), -1, 1765812345.123456789, "\\x00"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row);
    Transaction transaction(*db_, TransactionKind::kWrite);
    Statement* insert =
        db_->Prepare("INSERT INTO accounts(name, password_hash, created_time) VALUES(?, ?, ?) RETURNING id");
    ASSERT_TRUE(insert);
    insert->Bind(1, "account" + std::to_string(row++));
    insert->Bind(2, c.text);
    insert->Bind(3, c.time);
    ASSERT_EQ(insert->Step(), kStepRow) << db_->LastError();
    int64_t id = insert->Int(0);
    insert->Reset();
    Statement* session = db_->Prepare("INSERT INTO sessions(token_digest, account_id, expires) VALUES(?, ?, ?)");
    ASSERT_TRUE(session);
    session->BindBlob(1, c.digest);
    session->Bind(2, c.number);
    session->Bind(3, c.time);
    ASSERT_TRUE(session->Run()) << db_->LastError();
    ASSERT_TRUE(transaction.Commit()) << db_->LastError();

    Transaction read(*db_, TransactionKind::kRead);
    Statement* query = db_->Prepare(
        "SELECT s.token_digest, s.account_id, s.expires, a.password_hash, a.created_time, NULL "
        "FROM sessions s, accounts a WHERE s.token_digest = ? AND a.id = ?");
    ASSERT_TRUE(query);
    query->BindBlob(1, c.digest);
    query->Bind(2, id);
    ASSERT_EQ(query->Step(), kStepRow) << db_->LastError();
    EXPECT_EQ(query->Blob(0), c.digest);
    EXPECT_EQ(query->Int(1), c.number);
    EXPECT_EQ(query->Real(2), c.time);
    EXPECT_EQ(query->Text(3), c.text);
    EXPECT_EQ(query->Real(4), c.time);
    EXPECT_TRUE(query->IsNull(5));
    EXPECT_FALSE(query->IsNull(0));
    EXPECT_EQ(query->Step(), kStepDone);
  }
}

TEST_P(DatabaseTest, NamesAreUniqueWithoutAsciiCaseAndListInNocaseOrder) {
  for (const char* name : {"b", "Apple", "\xc3\xa4", "_x", "Zed", "apricot", "\xc3\x84"}) {
    EXPECT_EQ(MakeDir(*db_, name), ERR_OK) << name;  // ä and Ä differ: only ASCII letters fold
  }
  for (const char* name : {"B", "APPLE", "zED"}) EXPECT_EQ(MakeDir(*db_, name), ERR_NAME_CONFLICT) << name;
  std::vector<std::string> expected = {"_x", "Apple", "apricot", "b", "Zed", "\xc3\x84", "\xc3\xa4"};
  EXPECT_EQ(ListedNames(), expected);
}

TEST_P(DatabaseTest, IdentifiersAreNeverReused) {
  DirRecord first;
  ASSERT_EQ(MakeDir(*db_, "first", &first), ERR_OK);
  {
    Transaction transaction(*db_, TransactionKind::kWrite);
    ASSERT_EQ(DeleteDir(*db_, scope_, first.id, true), ERR_OK);
    ASSERT_TRUE(transaction.Commit());
  }
  DirRecord second;
  ASSERT_EQ(MakeDir(*db_, "first", &second), ERR_OK);
  EXPECT_GT(second.id, first.id);
}

TEST_P(DatabaseTest, ASavepointUndoesOnlyItsOwnWorkEvenAfterAFailedStatement) {
  {
    Transaction outer(*db_, TransactionKind::kWrite);
    DirRecord record;
    ASSERT_EQ(CreateDirectory(*db_, scope_, 0, "kept", 0, 1000, &record), ERR_OK);
    {
      Transaction inner(*db_, TransactionKind::kWrite);
      ASSERT_EQ(CreateDirectory(*db_, scope_, 0, "undone", 0, 1000, &record), ERR_OK);
    }
    {
      Transaction inner(*db_, TransactionKind::kWrite);
      ASSERT_EQ(CreateDirectory(*db_, scope_, 0, "failed", 0, 1000, &record), ERR_OK);
      Statement* broken = db_->Prepare("INSERT INTO no_such_table VALUES(?)");
      if (broken) {
        broken->Bind(1, int64_t{1});
        EXPECT_EQ(broken->Step(), kStepError);
      }
    }
    {
      // Fails as the first statement of two savepoints not yet begun on the
      // server (PostgreSQL sends them with it).
      Transaction work(*db_, TransactionKind::kWrite);
      {
        Transaction inner(*db_, TransactionKind::kWrite);
        Statement* broken = db_->Prepare("INSERT INTO no_such_table VALUES(?)");
        if (broken) {
          broken->Bind(1, int64_t{1});
          EXPECT_EQ(broken->Step(), kStepError);
        }
      }
      ASSERT_EQ(CreateDirectory(*db_, scope_, 0, "after", 0, 1000, &record), ERR_OK);
      ASSERT_TRUE(work.Commit()) << db_->LastError();
    }
    {
      // Savepoints nothing ran in, undone and kept.
      Transaction work(*db_, TransactionKind::kWrite);
      { Transaction undone(*db_, TransactionKind::kWrite); }
      {
        Transaction empty(*db_, TransactionKind::kWrite);
        ASSERT_TRUE(empty.Commit()) << db_->LastError();
      }
    }
    ASSERT_TRUE(outer.Commit()) << db_->LastError();
  }
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"after", "kept"}));
}

// Savepoints two deep, as a batch of works with their requests nests them:
// an undone work undoes its requests that had succeeded, and nothing of its
// siblings, whether their savepoints were released or kept open.
TEST_P(DatabaseTest, AnUndoneSavepointUndoesItsFinishedInnerOnesAndNoSiblings) {
  auto request = [&](const char* name, bool keep) {
    Transaction inner(*db_, TransactionKind::kWrite);
    DirRecord record;
    ASSERT_EQ(CreateDirectory(*db_, scope_, 0, name, 0, 1000, &record), ERR_OK);
    if (keep) {
      ASSERT_TRUE(inner.Commit()) << db_->LastError();
    }
  };
  {
    Transaction outer(*db_, TransactionKind::kWrite);
    {
      Transaction work(*db_, TransactionKind::kWrite);
      request("a1", true);
      request("a2", true);
      ASSERT_TRUE(work.Commit()) << db_->LastError();
    }
    {
      Transaction work(*db_, TransactionKind::kWrite);
      request("b1", true);
      request("b2", true);
    }
    {
      Transaction work(*db_, TransactionKind::kWrite);
      request("c1", true);
      request("c2", false);
      request("c3", true);
      ASSERT_TRUE(work.Commit()) << db_->LastError();
    }
    ASSERT_TRUE(outer.Commit()) << db_->LastError();
  }
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"a1", "a2", "c1", "c3"}));
}

TEST_P(DatabaseTest, WritersTakeTurns) {
  std::unique_ptr<Database> other = Open(location_);
  ASSERT_TRUE(other);
  std::atomic<bool> second_done{false};
  int second_rc = -1;
  {
    Transaction first(*db_, TransactionKind::kWrite);
    DirRecord record;
    ASSERT_EQ(CreateDirectory(*db_, scope_, 0, "same", 0, 1000, &record), ERR_OK);
    std::thread second([&] {
      second_rc = MakeDir(*other, "SAME");
      second_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_done.load()) << "a second writer ran while the first was open";
    EXPECT_TRUE(first.Commit());
    second.join();
  }
  EXPECT_EQ(second_rc, ERR_NAME_CONFLICT);
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"same"});
}

// A transaction told to commit with its last statement: kept when that
// statement ran (and seen by another connection), wholly undone when it
// failed, and the connection goes on either way.
TEST_P(DatabaseTest, ACommitWithTheLastStatementKeepsTheTransactionOnlyWhenItRan) {
  std::unique_ptr<Database> other = Open(location_);
  ASSERT_TRUE(other);
  auto value_of = [&](const std::string& name) {
    Transaction read(*other, TransactionKind::kRead);
    Statement* query = other->Prepare("SELECT value FROM counters WHERE name = ?");
    if (!query) return int64_t{-1};
    query->Bind(1, name);
    int64_t value = query->Step() == kStepRow ? query->Int(0) : 0;
    query->Reset();
    return value;
  };
  auto insert = [&](const std::string& name, int64_t value) {
    Statement* statement = db_->Prepare("INSERT INTO counters(name, value) VALUES(?, ?)");
    statement->Bind(1, name);
    statement->Bind(2, value);
    return statement->Run();
  };
  {
    Transaction transaction(*db_, TransactionKind::kWrite);
    ASSERT_TRUE(insert("first", 1));
    db_->CommitWithNextStatement();
    ASSERT_TRUE(insert("last", 2));
    EXPECT_TRUE(transaction.Commit());
  }
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(value_of("first"), 1);
  EXPECT_EQ(value_of("last"), 2);
  {
    Transaction transaction(*db_, TransactionKind::kWrite);
    ASSERT_TRUE(insert("undone", 3));
    db_->CommitWithNextStatement();
    EXPECT_FALSE(insert("last", 4));  // the name is taken
  }
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(value_of("undone"), 0);
  EXPECT_EQ(value_of("last"), 2);
  {
    Transaction transaction(*db_, TransactionKind::kWrite);
    ASSERT_TRUE(insert("after", 5));
    EXPECT_TRUE(transaction.Commit());
  }
  EXPECT_EQ(value_of("after"), 5);
}

// A transaction whose session the database ends stays that one
// transaction: what runs in it afterwards, nested ones too, fails rather
// than begin anew on a new connection, nothing of it is stored, and it is
// marked for a retry, as no COMMIT was sent. The next transaction runs on a
// new connection.
TEST_P(DatabaseTest, ATransactionWhoseSessionEndsStoresNothingAndIsMarkedForARetry) {
  if (GetParam() != DatabaseEngine::kPostgres) GTEST_SKIP() << "only a database server ends sessions";
  auto insert = [&](const std::string& name, int64_t value) {
    Statement* statement = db_->Prepare("INSERT INTO counters(name, value) VALUES(?, ?)");
    statement->Bind(1, name);
    statement->Bind(2, value);
    return statement->Run();
  };
  auto end_session = [&] {
    Statement* pid = db_->Prepare("SELECT pg_backend_pid()");
    ASSERT_EQ(pid->Step(), kStepRow);
    const int64_t backend = pid->Int(0);
    pid->Reset();
    std::string error;
    ASSERT_EQ(nimbora_test::ExecuteSql(location_.target, "SELECT pg_terminate_backend($1::int, 5000)",
                                       {std::to_string(backend)}, &error),
              1)
        << error;
  };
  for (bool commit_with_next : {false, true}) {
    SCOPED_TRACE(commit_with_next ? "the failing statement carries the commit" : "a statement of its own");
    {
      Transaction transaction(*db_, TransactionKind::kWrite);
      ASSERT_TRUE(insert("before", 1));
      end_session();
      if (commit_with_next) db_->CommitWithNextStatement();
      EXPECT_FALSE(insert("met the end", 2));
      {
        Transaction nested(*db_, TransactionKind::kWrite);
        EXPECT_FALSE(insert("after", 3));
        nested.Commit();
      }
      EXPECT_TRUE(db_->TakeRetryableFailure());
      EXPECT_FALSE(transaction.Commit());
    }
    Transaction read(*db_, TransactionKind::kRead);
    Statement* count = db_->Prepare("SELECT count(*) FROM counters WHERE name IN ('before', 'met the end', 'after')");
    ASSERT_EQ(count->Step(), kStepRow);
    EXPECT_EQ(count->Int(0), 0);
  }
}

TEST_P(DatabaseTest, StatementsRunTogetherGiveEachItsOwnRows) {
  for (const char* name : {"b", "a", "c"}) ASSERT_EQ(MakeDir(*db_, name), ERR_OK);
  std::unique_ptr<Database> other = Open(location_);
  ASSERT_TRUE(other);
  // Three reads in one run: many rows, one row, none; each steps alone.
  auto read_together = [&] {
    Transaction transaction(*db_, TransactionKind::kRead);
    Statement* names = db_->Prepare("SELECT name FROM dirs WHERE parent_id = ? ORDER BY name");
    Statement* counter = db_->Prepare("SELECT value FROM counters WHERE name = ?");
    Statement* none = db_->Prepare("SELECT name FROM dirs WHERE id = ?");
    if (!names || !counter || !none) return std::string("no statement");
    names->Bind(1, scope_.root_dir_id);
    counter->Bind(1, std::string("action"));
    none->Bind(1, int64_t{-1});
    if (!db_->RunTogether({names, counter, none})) return "failed: " + db_->LastError();
    std::string seen;
    if (none->Step() != kStepDone) seen += "[row where none is] ";
    while (names->Step() == kStepRow) seen += names->Text(0);
    if (counter->Step() == kStepRow && counter->Int(0) >= 3) seen += " counted";
    if (counter->Step() != kStepDone) seen += " [a second counter row]";
    return seen;
  };
  EXPECT_EQ(read_together(), "abc counted");

  // A run with a failing statement fails (on SQLite where it is stepped),
  // keeps nothing, and leaves the connection usable.
  {
    Transaction transaction(*db_, TransactionKind::kWrite);
    Statement* counter = db_->Prepare("SELECT value FROM counters WHERE name = ?");
    Statement* taken = db_->Prepare("INSERT INTO counters(name, value) VALUES(?, ?)");
    ASSERT_TRUE(counter && taken);
    counter->Bind(1, std::string("action"));
    taken->Bind(1, std::string("action"));
    taken->Bind(2, int64_t{1});
    const bool ran = db_->RunTogether({counter, taken});
    EXPECT_TRUE(!ran || taken->Step() == kStepError);
  }
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(read_together(), "abc counted");

  // On PostgreSQL, a connection the server ended between transactions is
  // made anew, and the statements are prepared on it again.
  if (GetParam() == DatabaseEngine::kPostgres) {
    int64_t pid = 0;
    {
      Transaction transaction(*db_, TransactionKind::kRead);
      Statement* query = db_->Prepare("SELECT pg_backend_pid()");
      ASSERT_TRUE(query && query->Step() == kStepRow);
      pid = query->Int(0);
      query->Reset();
    }
    Statement* end = other->Prepare("SELECT pg_terminate_backend(CAST(? AS integer))");
    end->Bind(1, pid);
    ASSERT_EQ(end->Step(), kStepRow);
    end->Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_together(), "abc counted");
  }
}

TEST_P(DatabaseTest, ServersStartingTogetherUpgradeOnce) {
  DatabaseLocation fresh;
  ASSERT_TRUE(NewStore(&fresh));
  constexpr int kServers = 4;
  std::vector<std::unique_ptr<Database>> dbs;
  for (int i = 0; i < kServers; ++i) {
    dbs.push_back(Open(fresh));
    ASSERT_TRUE(dbs.back());
  }
  std::vector<std::string> errors(kServers);
  std::vector<char> ok(kServers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    threads.emplace_back([&, i] { ok[i] = MigrateSchema(*dbs[i], &errors[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(ok[i]) << errors[i];
  // Each step ran once: one row for each counter the steps add.
  Statement* count = dbs[0]->Prepare("SELECT COUNT(*) FROM counters");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->Step(), kStepRow) << dbs[0]->LastError();
  EXPECT_EQ(count->Int(0), 2);
}

TEST_P(DatabaseTest, OneSweepHoldsTheStoresSweepLock) {
  std::unique_ptr<Database> other = Open(location_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(db_->TryLockSweep());
  EXPECT_FALSE(other->TryLockSweep());
  if (GetParam() == DatabaseEngine::kSqlite) {
    // The same file by another name: a symbolic link in another directory.
    const std::string elsewhere = temp_.Sub("elsewhere", true);
    ASSERT_EQ(symlink(location_.target.c_str(), (elsewhere + "/link.db").c_str()), 0);
    std::unique_ptr<Database> linked = Open({DatabaseEngine::kSqlite, elsewhere + "/link.db"});
    ASSERT_TRUE(linked);
    EXPECT_FALSE(linked->TryLockSweep());
  }
  EXPECT_TRUE(db_->HoldsSweepLock());
  db_->UnlockSweep();
  EXPECT_FALSE(db_->HoldsSweepLock());
  EXPECT_TRUE(other->TryLockSweep());
  other->UnlockSweep();
}

// A lock file removed or replaced while a sweep holds it lets another sweep
// lock a new file by the same name: the holder learns that the lock is no
// longer its own, as on PostgreSQL with a session that ended.
TEST_P(DatabaseTest, ASqliteSweepLockWhoseFileWasRemovedIsNoLongerHeld) {
  if (GetParam() != DatabaseEngine::kSqlite) GTEST_SKIP() << "a lock file is SQLite's";
  const std::string lock_file = location_.target + "-sweeplock";
  const std::string spare = location_.target + "-spare";
  const struct {
    const char* what;
    std::function<int()> change;
  } cases[] = {
      {"removed", [&] { return unlink(lock_file.c_str()); }},
      {"replaced", [&] {
         const int fd = open(spare.c_str(), O_WRONLY | O_CREAT, 0600);
         if (fd >= 0) close(fd);
         return rename(spare.c_str(), lock_file.c_str());
       }},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Database> other = Open(location_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(db_->TryLockSweep()) << c.what;
    ASSERT_EQ(c.change(), 0) << c.what;
    EXPECT_FALSE(db_->HoldsSweepLock()) << c.what;
    ASSERT_TRUE(other->TryLockSweep()) << c.what;
    EXPECT_TRUE(other->HoldsSweepLock()) << c.what;
    other->UnlockSweep();
    db_->UnlockSweep();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest,
                         ::testing::Values(DatabaseEngine::kSqlite, DatabaseEngine::kPostgres),
                         [](const ::testing::TestParamInfo<DatabaseEngine>& info) {
                           return info.param == DatabaseEngine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
