#include "vserver/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/faulty_database.h"
#include "vserver/sqlite_database.h"

namespace {

using nimbora_test::FaultyDatabase;

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbora-writes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    auto db = Open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE rows(writer INTEGER, item INTEGER, PRIMARY KEY(writer, item))"));
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::unique_ptr<FaultyDatabase> Open() {
    std::string error;
    auto db = SqliteDatabase::Open(root_ + "/store.db", true, &error, false);
    EXPECT_TRUE(db) << error;
    return db ? std::make_unique<FaultyDatabase>(std::move(db)) : nullptr;
  }

  static bool Insert(Database& db, int64_t writer, int64_t item) {
    Statement* insert = db.Prepare("INSERT INTO rows(writer, item) VALUES(?, ?)");
    if (!insert) return false;
    insert->Bind(1, writer);
    insert->Bind(2, item);
    return insert->Run();
  }

  int64_t Count(Database& db, const std::string& where = "1") {
    Statement* count = db.Prepare("SELECT COUNT(*) FROM rows WHERE " + where);
    if (!count || count->Step() != kStepRow) return -1;
    int64_t n = count->Int(0);
    count->Reset();
    return n;
  }

  std::string root_;
  WriteQueue queue_;
};

// Threads hand over works at once, so batches hold several; a refused work
// (every seventh) is undone alone. Each work inserts its own key, so one
// committed twice would fail the second time.
TEST_F(WriteQueueTest, EachWorkIsCommittedOnceAndARefusedOneAlone) {
  constexpr int kThreads = 8;
  constexpr int kWorks = 150;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto db = Open();
      for (int i = 0; db && i < kWorks; ++i) {
        const bool refuse = i % 7 == 3;
        WriteQueue::Work work = [&](Database& on) { return Insert(on, t, i) && !refuse; };
        std::string error;
        WriteOutcome outcome = queue_.Run(*db, work, &error);
        if (outcome != (refuse ? WriteOutcome::kRefused : WriteOutcome::kCommitted)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  auto db = Open();
  const int64_t refused_each = (kWorks + 3) / 7;
  EXPECT_EQ(Count(*db), kThreads * (kWorks - refused_each));
  EXPECT_EQ(Count(*db, "item % 7 = 3"), 0);
}

// A work alone in its batch runs without a savepoint of its own: refused,
// the whole transaction is undone, and its several writes with it.
TEST_F(WriteQueueTest, ARefusedWorkAloneKeepsNothing) {
  auto db = Open();
  WriteQueue::Work refused = [&](Database& on) { return Insert(on, 1, 1) && Insert(on, 1, 2) && false; };
  std::string error;
  EXPECT_EQ(queue_.Run(*db, refused, &error), WriteOutcome::kRefused);
  EXPECT_EQ(Count(*db), 0);
  WriteQueue::Work kept = [&](Database& on) { return Insert(on, 1, 1); };
  EXPECT_EQ(queue_.Run(*db, kept, &error), WriteOutcome::kCommitted);
  EXPECT_EQ(Count(*db), 1);
}

// A failure a retry may cure undoes the whole batch and serves it again:
// the work's insert is there once, and the reply is that of the second run.
TEST_F(WriteQueueTest, ARetryableFailureServesTheWorkAgainWithoutDoublingIt) {
  auto db = Open();
  int runs = 0;
  WriteQueue::Work work = [&](Database& on) {
    ++runs;
    if (runs == 1) db->retryable_failure = true;
    return Insert(on, 1, runs);
  };
  std::string error;
  EXPECT_EQ(queue_.Run(*db, work, &error), WriteOutcome::kCommitted);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Count(*db), 1);
  EXPECT_EQ(Count(*db, "item = 2"), 1);
}

// A commit that fails is reported as a failure, never as success, and
// keeps nothing.
TEST_F(WriteQueueTest, AFailedCommitIsAFailureAndKeepsNothing) {
  auto db = Open();
  db->fail_next_commit = true;
  WriteQueue::Work work = [&](Database& on) { return Insert(on, 1, 1); };
  std::string error;
  EXPECT_EQ(queue_.Run(*db, work, &error), WriteOutcome::kFailed);
  EXPECT_NE(error.find("commit failed"), std::string::npos) << error;
  EXPECT_EQ(Count(*db), 0);
  // The queue goes on.
  EXPECT_EQ(queue_.Run(*db, work, &error), WriteOutcome::kCommitted);
  EXPECT_EQ(Count(*db), 1);
}

// Works that offer to be served jointly, mixed with works that do not, from
// several threads: the joint serving (in the batch's transaction, or in its
// own when every work of the batch offered) serves them, except when it
// declines, and then each runs on its own. Either way each work is committed
// once, with the replies of the way it was served; a joint serving that
// failed its commit fails its works.
TEST_F(WriteQueueTest, JointWorksAreCommittedOnceWhetherServedJointlyOrEachOnItsOwn) {
  std::atomic<int> calls{0}, own_transactions{0};
  queue_.SetJointServe([&](Database& db, const std::vector<WriteQueue::JointWork*>& works) {
    if (++calls % 3 == 0) return WriteQueue::JointOutcome::kNotServed;
    std::optional<Transaction> own;
    if (!db.InTransaction()) {
      own.emplace(db, TransactionKind::kWrite);
      ++own_transactions;
    }
    for (WriteQueue::JointWork* work : works) {
      const std::string& key = *work->requests[0];
      if (!Insert(db, std::stoll(key.substr(0, key.find(':'))), std::stoll(key.substr(key.find(':') + 1)))) {
        return WriteQueue::JointOutcome::kFailed;
      }
    }
    if (own && !own->Commit()) return WriteQueue::JointOutcome::kFailed;
    for (WriteQueue::JointWork* work : works) {
      work->replies->resize(work->mark);
      *work->replies += "joint";
    }
    return WriteQueue::JointOutcome::kServed;
  });
  constexpr int kThreads = 8;
  constexpr int kWorks = 100;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0}, joint_replies{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto db = Open();
      for (int i = 0; db && i < kWorks; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        const std::string* requests[] = {&key};
        std::string replies = "before|";
        WriteQueue::JointWork joint{requests, 1, &replies, replies.size()};
        WriteQueue::Work work = [&](Database& on) {
          replies.resize(joint.mark);
          replies += "own";
          return Insert(on, t, i);
        };
        std::string error;
        const bool offered = (t + i) % 3 != 0;
        if (queue_.Run(*db, work, &error, 1, offered ? &joint : nullptr) != WriteOutcome::kCommitted) ++wrong;
        if (replies == "before|joint") {
          ++joint_replies;
          if (!offered) ++wrong;
        } else if (replies != "before|own") {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(joint_replies.load(), 0);
  EXPECT_GT(own_transactions.load(), 0);
  auto db = Open();
  EXPECT_EQ(Count(*db), kThreads * kWorks);

  queue_.SetJointServe([](Database&, const std::vector<WriteQueue::JointWork*>&) {
    return WriteQueue::JointOutcome::kFailed;
  });
  const std::string key = "9:9";
  const std::string* requests[] = {&key};
  std::string replies;
  WriteQueue::JointWork joint{requests, 1, &replies, 0};
  WriteQueue::Work work = [&](Database& on) { return Insert(on, 9, 9); };
  std::string error;
  EXPECT_EQ(queue_.Run(*db, work, &error, 1, &joint), WriteOutcome::kFailed);
  EXPECT_EQ(Count(*db, "writer = 9"), 0);
}

}  // namespace
