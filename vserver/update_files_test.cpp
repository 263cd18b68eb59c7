// Registrations served jointly on PostgreSQL (HandleUpdateFiles), in a
// transaction of their own and inside an open one: the same results, replies
// and stored tree as serving each request on its own; a token without a
// valid stored session, or a content that a sweep removed while the call
// waited for the write lock, leaves every request of the call to the
// ordinary way with nothing of the call kept. The runs stand on a throwaway
// cluster; they skip without one, and fail in CI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/errcode.pb.h"
#include "tests/support/faulty_database.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"
#include "vserver/content_check.h"
#include "vserver/content_sweep.h"
#include "vserver/schema.h"
#include "vserver/sessions.h"
#include "vserver/tree_requests.h"
#include "vserver/tree_store.h"
#include "vserver/wall_clock.h"

namespace {

using namespace comm_version;

// One account with a session, a directory "d" in its root, in a fresh
// PostgreSQL database; the finish directory is the fixture's.
struct Store {
  std::string url;
  std::unique_ptr<Database> db;
  StoreScope scope;
  std::string token;
};

class UpdateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    cluster_ = nimbora_test::SharedPostgresCluster(&error);
    if (!cluster_) {
      if (nimbora_test::PostgresMustWork()) FAIL() << error;
      GTEST_SKIP() << "no PostgreSQL cluster: " << error;
    }
    context_.finish_dir = temp_.Sub("finish");
    ASSERT_EQ(mkdir(context_.finish_dir.c_str(), 0755), 0);
  }

  bool NewStore(Store* store) {
    std::string error;
    store->url = cluster_->CreateDatabase(&error);
    if (store->url.empty()) return false;
    store->db = OpenDatabase({DatabaseEngine::kPostgres, store->url}, true, &error);
    if (!store->db || !MigrateSchema(*store->db, &error)) return false;
    Database& db = *store->db;
    Transaction transaction(db, TransactionKind::kWrite);
    Statement* insert =
        db.Prepare("INSERT INTO accounts(name, password_hash, created_time) VALUES('owner', '-', 0) RETURNING id");
    if (!insert || insert->Step() != kStepRow) return false;
    Account account;
    account.id = insert->Int(0);
    account.name = "owner";
    insert->Reset();
    if (CreateStoreRoot(db, account.id, 1000, &account.root_dir_id) != ERR_OK) return false;
    Statement* root = db.Prepare("UPDATE accounts SET root_dir_id = ? WHERE id = ?");
    root->Bind(1, account.root_dir_id);
    root->Bind(2, account.id);
    if (!root->Run()) return false;
    store->scope = {account.id, account.root_dir_id};
    DirRecord dir;
    if (CreateDirectory(db, store->scope, 0, "d", 0, 1000, &dir) != ERR_OK) return false;
    if (!OpenSession(db, account, context_.sessions, WallSeconds(), &store->token)) return false;
    return transaction.Commit();
  }

  // A version whose content is not in the finish directory (Tree leaves it
  // out): a store without any is not that directory's, and its sweep
  // removes nothing.
  static constexpr const char* kElsewhere = "elsewhere";
  static bool AddVersionElsewhere(Store& store) {
    Transaction transaction(*store.db, TransactionKind::kWrite);
    FileRecord file;
    return RegisterVersion(*store.db, store.scope, 0, kElsewhere, 1, std::string(20, '\xfe'), 1000, &file) == 0 &&
           transaction.Commit();
  }

  // A content file of n bytes; its digest.
  std::string Place(int n) {
    std::string digest(20, static_cast<char>(n));
    std::string path = ContentFilePath(context_.finish_dir, digest);
    std::system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
    return digest;
  }

  static cw::UpdateFile Request(const std::string& token, int64_t dir, const std::string& name,
                                const std::string& digest, int64_t size) {
    cw::UpdateFile request;
    request.set_token(token);
    request.set_group_id(0);
    request.set_pdirid(dir);
    request.set_file_name(name);
    request.set_size(size);
    request.set_hash(digest);
    return request;
  }

  // HandleUpdateFiles, in a transaction of its own or (inside) in an open
  // write transaction, committed when it served them; false when it left
  // them to the ordinary way.
  bool Joint(Store& store, const std::vector<cw::UpdateFile>& requests, std::vector<int>* rcs,
             std::vector<cw::ReplyUpdateFile>* replies, bool inside = false) {
    replies->assign(requests.size(), cw::ReplyUpdateFile());
    std::vector<const cw::UpdateFile*> in;
    std::vector<cw::ReplyUpdateFile*> out;
    for (size_t i = 0; i < requests.size(); ++i) {
      in.push_back(&requests[i]);
      out.push_back(&(*replies)[i]);
    }
    std::optional<Transaction> all;
    if (inside) all.emplace(*store.db, TransactionKind::kWrite);
    if (HandleUpdateFiles(*store.db, context_, in, out, rcs, &sweeps_) != JointServed::kServed) return false;
    EXPECT_FALSE(inside && !all->Commit());
    EXPECT_FALSE(store.db->InTransaction());
    return true;
  }

  // Names, vercodes, sizes, digests and times of the root's and d's live
  // files.
  static std::string Tree(Store& store) {
    std::string shown;
    const int64_t d = DirOf(store);
    Transaction read(*store.db, TransactionKind::kRead);
    for (int64_t dir : {int64_t{0}, d}) {
      DirListing listing;
      EXPECT_EQ(ListDirectory(*store.db, store.scope, dir, &listing), ERR_OK);
      for (const FileRecord& file : listing.files) {
        if (file.name == kElsewhere) continue;
        shown += std::to_string(dir != 0) + "/" + file.name + " v" + std::to_string(file.vercode) + " " +
                 std::to_string(file.size) + " " + std::to_string(static_cast<unsigned char>(file.hash[0])) +
                 (file.has_modify_time ? " t" + std::to_string(file.modify_time) : "") + "\n";
      }
    }
    return shown;
  }

  static int64_t DirOf(Store& store) {
    Transaction read(*store.db, TransactionKind::kRead);
    DirListing listing;
    EXPECT_EQ(ListDirectory(*store.db, store.scope, 0, &listing), ERR_OK);
    return listing.dirs.empty() ? -1 : listing.dirs[0].id;
  }

  nimbora_test::PostgresCluster* cluster_ = nullptr;
  // The count of content sweeps a fresh store starts with.
  std::atomic<int64_t> sweeps_{0};
  std::vector<cw::ReplyUpdateFile> files_replies_;
  nimbora_test::TempDir temp_;
  ServiceContext context_;
};

class UpdateFilesWhereTest : public UpdateFilesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateFilesWhereTest, GivesTheResultsRepliesAndTreeOfServingEachOnItsOwn) {
  Store joint, single;
  ASSERT_TRUE(NewStore(&joint));
  ASSERT_TRUE(NewStore(&single));
  const std::string one = Place(1), two = Place(2), absent(20, '\x7e');
  const int64_t d = DirOf(joint);
  ASSERT_EQ(d, DirOf(single));
  // Each case as a function of the store's token, so both stores get it.
  struct Case {
    const char* what;
    int64_t dir;
    std::string name;
    std::string digest;
    int64_t size;
    double modify_time;  // < 0: none
    int group;
  };
  const std::vector<Case> cases = {
      {"new file", 0, "a", one, 1, -1, 0},
      {"same name in another case: a second version, in order", 0, "A", two, 2, -1, 0},
      {"same bytes with a time: only the time changes", 0, "a", two, 2, 5000.5, 0},
      {"into a subdirectory", d, "b", one, 1, 1234.25, 0},
      {"the name of a directory", 0, "D", one, 1, -1, 0},
      {"no such parent", 987654, "c", one, 1, -1, 0},
      {"content not placed", 0, "e", absent, 3, -1, 0},
      {"content of another size", 0, "f", one, 2, -1, 0},
      {"unknown group", 0, "g", one, 1, -1, 7},
      {"invalid name", 0, "h/i", one, 1, -1, 0},
      {"quote, braces, commas and a letter beyond ASCII", d, "q'{,} NULL \u00e9", two, 2, -1, 0},
      {"the literal NULL", d, "NULL", one, 1, -1, 0},
  };
  auto requests_of = [&](const Store& store) {
    std::vector<cw::UpdateFile> requests;
    for (const Case& c : cases) {
      cw::UpdateFile request = Request(store.token, c.dir, c.name, c.digest, c.size);
      request.set_group_id(c.group);
      if (c.modify_time >= 0) request.set_modify_time(c.modify_time);
      requests.push_back(request);
    }
    return requests;
  };

  std::vector<int> rcs;
  std::vector<cw::ReplyUpdateFile> replies;
  ASSERT_TRUE(Joint(joint, requests_of(joint), &rcs, &replies, GetParam()));
  const std::vector<cw::UpdateFile> singles = requests_of(single);
  for (size_t i = 0; i < cases.size(); ++i) {
    cw::ReplyUpdateFile expected;
    int rc = HandleUpdateFile(*single.db, context_, singles[i], &expected);
    EXPECT_EQ(rcs[i], rc) << cases[i].what;
    // The registration times differ from run to run.
    replies[i].mutable_file()->clear_create_time();
    expected.mutable_file()->clear_create_time();
    EXPECT_EQ(replies[i].SerializePartialAsString(), expected.SerializePartialAsString()) << cases[i].what;
  }
  EXPECT_EQ(rcs[0], ERR_OK);
  EXPECT_EQ(replies[1].file().vercode(), 2);
  EXPECT_EQ(rcs[4], ERR_NAME_CONFLICT);
  EXPECT_EQ(rcs[6], ERR_FILE_NEED_UPLOAD);
  EXPECT_EQ(replies[10].file().file_name(), "q'{,} NULL \u00e9");
  EXPECT_EQ(Tree(joint), Tree(single));
}

INSTANTIATE_TEST_SUITE_P(Where, UpdateFilesWhereTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InsideATransaction" : "OnItsOwn"; });

TEST_F(UpdateFilesTest, ATokenWithoutAValidStoredSessionLeavesAllToTheOrdinaryWay) {
  Store store;
  ASSERT_TRUE(NewStore(&store));
  const std::string one = Place(1);
  {
    Transaction transaction(*store.db, TransactionKind::kWrite);
    Account account{store.scope.account_id, "owner", store.scope.root_dir_id};
    std::string expired;
    ASSERT_TRUE(OpenSession(*store.db, account, context_.sessions, WallSeconds() - 2 * 86400, &expired));
    ASSERT_TRUE(transaction.Commit());
    const std::string tokens[] = {"not a token", expired};
    for (const std::string& other : tokens) {
      for (bool inside : {false, true}) {
        std::vector<int> rcs;
        std::vector<cw::ReplyUpdateFile> replies;
        EXPECT_FALSE(Joint(store, {Request(store.token, 0, "kept", one, 1), Request(other, 0, "other", one, 1)},
                           &rcs, &replies, inside));
      }
    }
  }
  EXPECT_EQ(Tree(store), "");
}

// The contents are looked at before the write lock: a content sweep that
// removes one between the look and the call must not leave a version without
// its bytes, also when the sweep's process ends right after the removal and
// nothing it commits from then on stands. The look is the count of sweeps
// read and the content found in place; the real sweep runs; then the call.
TEST_F(UpdateFilesTest, AContentSweptAfterTheLookIsNotRegistered) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the sweep's commits after the removal are lost" : "the sweep ends");
    context_.finish_dir = temp_.Sub(lost ? "finish-lost" : "finish-ended");
    ASSERT_EQ(mkdir(context_.finish_dir.c_str(), 0755), 0);
    Store store;
    ASSERT_TRUE(NewStore(&store));
    ASSERT_TRUE(AddVersionElsewhere(store));
    const std::string one = Place(1);
    const std::string path = ContentFilePath(context_.finish_dir, one);
    int64_t seen = -1;
    ASSERT_TRUE(ReadSweepCount(*store.db, &seen));
    ASSERT_EQ(CheckContentFile(context_.finish_dir, one, 1), ERR_OK);

    std::string error;
    nimbora_test::FaultyDatabase sweeper(OpenDatabase({DatabaseEngine::kPostgres, store.url}, false, &error));
    if (lost) {
      sweeper.commit_fails = [&] {
        struct stat info;
        return lstat(path.c_str(), &info) != 0;
      };
    }
    SweepOptions options;
    options.grace_seconds = 0;
    options.now = WallSeconds() + 3600;
    SweepReport report;
    EXPECT_EQ(SweepContent(sweeper, context_.finish_dir, options, nullptr, &report, &error), !lost) << error;
    EXPECT_EQ(report.removed_files, 1);

    std::vector<int> rcs;
    std::vector<FileRecord> files;
    int64_t count = seen;
    {
      Transaction call(*store.db, TransactionKind::kWrite);
      EXPECT_EQ(RegisterVersionsInOneCall(*store.db, seen, {{TokenDigest(store.token), true, 0, "late", 1, one, {}}},
                                          WallSeconds(), &rcs, &files, &count),
                JointRegistration::kSwept);
    }
    EXPECT_EQ(Tree(store), "");
    // The ordinary way asks for an upload.
    cw::ReplyUpdateFile reply;
    EXPECT_EQ(HandleUpdateFile(*store.db, context_, Request(store.token, 0, "late", one, 1), &reply),
              ERR_FILE_NEED_UPLOAD);
    // With the count learned, the next call goes ahead once the sweep has
    // ended; one that never ended leaves every call to the ordinary way
    // until the next sweep's end.
    sweeps_ = count;
    const std::string two = Place(2);
    EXPECT_EQ(Joint(store, {Request(store.token, 0, "after", two, 2)}, &rcs, &files_replies_), !lost);
    EXPECT_EQ(Tree(store), lost ? "" : "0/after v1 2 2\n");
  }
}

// A sweep whose session to the store ended (and was opened anew) has lost
// the sweep lock with it, and another sweep may run: it stops at its next
// decision, removes nothing more and leaves its mark, which is cleared once
// found unchanged twice with no sweep holding the lock.
TEST_F(UpdateFilesTest, ASweepThatLostItsSessionStopsRemoving) {
  Store store;
  ASSERT_TRUE(NewStore(&store));
  ASSERT_TRUE(AddVersionElsewhere(store));
  constexpr int kContents = 200;  // two batches of candidates
  for (int n = 1; n <= kContents; ++n) Place(n);
  std::string error;
  std::unique_ptr<Database> sweeper = OpenDatabase({DatabaseEngine::kPostgres, store.url}, false, &error);
  ASSERT_TRUE(sweeper) << error;
  SweepOptions options;
  options.grace_seconds = 0;
  options.now = WallSeconds() + 3600;
  int decisions = 0;
  options.before_decision = [&] {
    if (++decisions != 2) return;
    std::string why;
    EXPECT_EQ(nimbora_test::ExecuteSql(store.url,
                                       "SELECT pg_terminate_backend(pid, 5000) FROM pg_locks WHERE locktype = "
                                       "'advisory' AND granted AND objsubid = 1 AND objid = 1768776195",
                                       {}, &why),
              1)
        << why;
    // The next statement finds the session gone, and the one after opens a new one.
    Statement* probe = sweeper->Prepare("SELECT 1");
    EXPECT_NE(probe->Step(), kStepRow);
    probe->Reset();
  };
  SweepReport report;
  EXPECT_FALSE(SweepContent(*sweeper, context_.finish_dir, options, nullptr, &report, &error));
  EXPECT_EQ(decisions, 2);
  EXPECT_EQ(report.removed_files, 128);
  int left = 0;
  for (int n = 1; n <= kContents; ++n) left += CheckContentFile(context_.finish_dir, std::string(20, static_cast<char>(n)), n) == ERR_OK;
  EXPECT_EQ(left, kContents - 128);

  int64_t count = -1;
  ASSERT_TRUE(ReadSweepCount(*store.db, &count));
  EXPECT_EQ(count % 2, 1) << count;
  int64_t seen = -1;
  EXPECT_TRUE(ClearDeadSweepsMark(*store.db, &seen, &error)) << error;
  ASSERT_TRUE(ReadSweepCount(*store.db, &count));
  EXPECT_EQ(count % 2, 1) << count;
  EXPECT_TRUE(ClearDeadSweepsMark(*store.db, &seen, &error)) << error;
  ASSERT_TRUE(ReadSweepCount(*store.db, &count));
  EXPECT_EQ(count % 2, 0) << count;
}

}  // namespace
