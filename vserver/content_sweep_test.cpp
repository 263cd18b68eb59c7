#include "vserver/content_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "protocol/errcode.pb.h"
#include "tests/support/faulty_database.h"
#include "vserver/content_check.h"
#include "vserver/schema.h"
#include "vserver/sessions.h"
#include "vserver/sqlite_database.h"
#include "vserver/tree_requests.h"
#include "vserver/tree_store.h"
#include "vserver/wall_clock.h"

namespace {

constexpr double kGrace = 3600;

std::string DigestOf(int n) {
  std::string digest(20, '\0');
  for (int i = 0; i < 4; ++i) digest[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  digest[19] = '\x5a';
  return digest;
}

// The fixture's one version whose content is not in the finish directory.
const std::string kAnchorDigest(20, '\x01');

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A store (one account's tree) and its finish directory in a temporary
// directory; a second Database on the same file plays another connection.
class ContentSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbora-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    finish_ = root_ + "/finish";
    ASSERT_EQ(mkdir(finish_.c_str(), 0755), 0);
    std::string error;
    db_ = SqliteDatabase::Open(root_ + "/store.db", true, &error, false);
    ASSERT_TRUE(db_ && MigrateSchema(*db_, &error)) << error;
    other_ = SqliteDatabase::Open(root_ + "/store.db", false, &error, false);
    ASSERT_TRUE(other_) << error;
    Transaction transaction(*db_, TransactionKind::kWrite);
    ASSERT_EQ(CreateStoreRoot(*db_, 1, WallSeconds(), &scope_.root_dir_id), 0);
    scope_.account_id = 1;
    // A version whose content lies elsewhere: the store is a finish
    // directory's own, which the sweep asks before it removes anything.
    FileRecord anchor;
    ASSERT_EQ(RegisterVersion(*db_, scope_, 0, "anchor", 1, kAnchorDigest, WallSeconds(), &anchor), 0);
    ASSERT_TRUE(transaction.Commit());
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::string Place(const std::string& digest, const std::string& bytes) {
    std::string path = ContentFilePath(finish_, digest);
    std::system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A registration as the server makes one: the content is checked inside
  // the write transaction that adds the version.
  int Register(Database& db, const std::string& name, const std::string& digest, int64_t size,
               int64_t* file_id = nullptr) {
    Transaction transaction(db, TransactionKind::kWrite);
    if (!transaction.began()) return -1;
    int rc = CheckContentFile(finish_, digest, size);
    if (rc != 0) return rc;
    FileRecord file;
    rc = RegisterVersion(db, scope_, 0, name, size, digest, WallSeconds(), &file);
    if (rc != 0) return rc;
    if (file_id) *file_id = file.id;
    return transaction.Commit() ? 0 : -1;
  }

  int Delete(int64_t file_id, bool permanent) {
    Transaction transaction(*db_, TransactionKind::kWrite);
    int rc = DeleteFile(*db_, scope_, file_id, permanent);
    return rc == 0 && transaction.Commit() ? 0 : rc;
  }

  bool Sweep(const SweepOptions& options, std::vector<SweptFile>* removed, SweepReport* report) {
    std::string error;
    bool ok = SweepContent(
        *db_, finish_, options, [&](const SweptFile& file) { removed->push_back(file); }, report, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  int64_t SweepsCounted() {
    Statement* query = db_->Prepare("SELECT value FROM counters WHERE name = 'sweeps'");
    if (!query || query->Step() != kStepRow) return -1;
    int64_t count = query->Int(0);
    query->Reset();
    return count;
  }

  std::string root_;
  std::string finish_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Database> other_;
  StoreScope scope_;
};

TEST_F(ContentSweepTest, RemovesOnlyOldUnreferencedContentFiles) {
  // Referenced: a live file's latest and earlier versions, a file in the
  // recycle bin. Unreferenced: never registered, and a file removed for good.
  int64_t live = 0, recycled = 0, purged = 0;
  std::map<std::string, std::string> kept, removed;  // path -> what it is
  kept[Place(DigestOf(1), "v1")] = "an earlier version";
  ASSERT_EQ(Register(*db_, "live", DigestOf(1), 2, &live), 0);
  kept[Place(DigestOf(2), "v2!")] = "the latest version";
  ASSERT_EQ(Register(*db_, "live", DigestOf(2), 3), 0);
  kept[Place(DigestOf(3), "binned")] = "a file in the recycle bin";
  ASSERT_EQ(Register(*db_, "recycled", DigestOf(3), 6, &recycled), 0);
  ASSERT_EQ(Delete(recycled, false), 0);
  removed[Place(DigestOf(4), "purged!")] = "a file removed for good";
  ASSERT_EQ(Register(*db_, "purged", DigestOf(4), 7, &purged), 0);
  ASSERT_EQ(Delete(purged, true), 0);
  removed[Place(DigestOf(5), "never registered")] = "never registered";

  // Not content: never touched however old.
  std::string level = ContentFilePath(finish_, DigestOf(6));
  level = level.substr(0, level.rfind('/'));
  std::string outside = root_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  std::string target = outside + "/" + ContentFilePath("", DigestOf(7)).substr(10);
  std::ofstream(target) << "outside the finish directory";
  std::string hex6 = ContentFilePath("", DigestOf(6)).substr(10);
  const std::string junk[] = {
      level + "/" + hex6 + ".1234.5678.part",              // an uploader's private file
      level + "/" + hex6.substr(0, 39),                     // too short
      level + "/" + std::string(40, 'A'),                   // upper-case digits
      level + "/" + ContentFilePath("", DigestOf(7)).substr(10),  // in another digest's directory
  };
  Place(DigestOf(6), "");
  ASSERT_EQ(unlink(ContentFilePath(finish_, DigestOf(6)).c_str()), 0);
  for (const std::string& path : junk) std::ofstream(path) << "junk";
  std::string link_path = ContentFilePath(finish_, DigestOf(8));
  Place(DigestOf(8), "");
  ASSERT_EQ(unlink(link_path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
  // A digest directory that is a link to a directory holding a digest name.
  std::string linked_dir = ContentFilePath(finish_, DigestOf(7));
  linked_dir = linked_dir.substr(0, linked_dir.rfind('/'));
  std::system(("mkdir -p " + linked_dir.substr(0, linked_dir.rfind('/'))).c_str());
  ASSERT_EQ(symlink(outside.c_str(), linked_dir.c_str()), 0);
  std::string dir_named_as_content = ContentFilePath(finish_, DigestOf(9));
  std::system(("mkdir -p " + dir_named_as_content).c_str());

  Sleep(50);
  double split = WallSeconds();
  Sleep(50);
  std::string young = Place(DigestOf(10), "young");

  SweepOptions options;
  options.grace_seconds = kGrace;
  options.now = split + kGrace;
  std::vector<std::vector<SweptFile>> reports;
  for (bool dry_run : {true, false}) {
    options.dry_run = dry_run;
    std::vector<SweptFile> files;
    SweepReport report;
    ASSERT_TRUE(Sweep(options, &files, &report));
    EXPECT_EQ(report.removed_files, 2) << "dry run " << dry_run;
    EXPECT_EQ(report.removed_bytes, 7 + 16);
    EXPECT_EQ(report.kept_referenced, 3);
    EXPECT_EQ(report.kept_young, 1);
    EXPECT_EQ(report.errors, 0) << report.first_error;
    for (const auto& [path, what] : removed) {
      EXPECT_EQ(Exists(path), dry_run) << what;
    }
    // Counted at the start and at the end of its removals, for
    // registrations that look at their contents before the write lock; a
    // dry run is not counted.
    EXPECT_EQ(SweepsCounted(), dry_run ? 0 : 2);
    reports.push_back(files);
  }
  ASSERT_EQ(reports[0].size(), 2u);
  ASSERT_EQ(reports[1].size(), reports[0].size());
  for (size_t i = 0; i < reports[0].size(); ++i) {
    EXPECT_EQ(reports[0][i].path, reports[1][i].path);
    EXPECT_EQ(reports[0][i].size, reports[1][i].size);
    EXPECT_EQ(removed.count(reports[0][i].path), 1u) << reports[0][i].path;
  }
  for (const auto& [path, what] : kept) EXPECT_TRUE(Exists(path)) << what;
  EXPECT_TRUE(Exists(young));
  for (const std::string& path : junk) EXPECT_TRUE(Exists(path)) << path;
  EXPECT_TRUE(Exists(link_path));
  EXPECT_TRUE(Exists(target));
  EXPECT_TRUE(Exists(outside + "/" + ContentFilePath("", DigestOf(7)).substr(10)));
  EXPECT_TRUE(Exists(dir_named_as_content));

  // Once old enough, the young one goes too.
  options.now = WallSeconds() + kGrace;
  std::vector<SweptFile> later;
  SweepReport report;
  ASSERT_TRUE(Sweep(options, &later, &report));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].path, young);
  EXPECT_FALSE(Exists(young));
  EXPECT_EQ(SweepsCounted(), 4);
  // One that removes nothing is not counted.
  later.clear();
  ASSERT_TRUE(Sweep(options, &later, &report));
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(SweepsCounted(), 4);
}

// The SQLite sweep lock is a file's lock: once the file is removed, another
// sweep may lock a new one, so the sweep stops at its next decision, as one
// whose PostgreSQL session ended does, and leaves the store marked.
// A store that holds no version at all (a new database, or the wrong one,
// given a finish directory full of contents) is not that directory's store:
// its sweep removes nothing and says why, where it would have removed every
// content. A dry run still tells what it would remove.
TEST_F(ContentSweepTest, AStoreWithoutVersionsRemovesNoContent) {
  ASSERT_TRUE(db_->Exec("DELETE FROM versions"));
  const std::string content = Place(DigestOf(1), "some else's");
  SweepOptions options;
  options.grace_seconds = 0;
  options.now = WallSeconds() + 10;
  SweepReport report;
  std::string error;
  EXPECT_FALSE(SweepContent(*db_, finish_, options, nullptr, &report, &error));
  EXPECT_NE(error.find("the store holds no version"), std::string::npos) << error;
  EXPECT_TRUE(Exists(content));
  EXPECT_EQ(report.removed_files, 0);
  options.dry_run = true;
  EXPECT_TRUE(SweepContent(*db_, finish_, options, nullptr, &report, &error)) << error;
  EXPECT_EQ(report.removed_files, 1);
  EXPECT_TRUE(Exists(content));
}

TEST_F(ContentSweepTest, ASweepWhoseLockFileWasRemovedStopsRemoving) {
  constexpr int kContents = 200;  // two batches of candidates
  for (int n = 1; n <= kContents; ++n) Place(DigestOf(n), "unreferenced");
  SweepOptions options;
  options.grace_seconds = 0;
  options.now = WallSeconds() + 3600;
  int decisions = 0;
  options.before_decision = [&] {
    if (++decisions == 2) {
      EXPECT_EQ(unlink((root_ + "/store.db-sweeplock").c_str()), 0);
    }
  };
  SweepReport report;
  std::string error;
  EXPECT_FALSE(SweepContent(*db_, finish_, options, nullptr, &report, &error));
  EXPECT_NE(error.find("the sweep lock was lost"), std::string::npos) << error;
  EXPECT_EQ(decisions, 2);
  EXPECT_EQ(report.removed_files, 128);
  int left = 0;
  for (int n = 1; n <= kContents; ++n) left += Exists(ContentFilePath(finish_, DigestOf(n)));
  EXPECT_EQ(left, kContents - 128);
  EXPECT_EQ(SweepsCounted() % 2, 1);
}

// The private copies that a killed client leaves in a digest directory go
// once unchanged for a day and for the grace period; what only looks like
// one stays.
TEST_F(ContentSweepTest, RemovesClientsPrivateCopiesOnlyOnceAbandonedForADay) {
  const std::string path = ContentFilePath(finish_, DigestOf(20));
  const std::string level = path.substr(0, path.rfind('/'));
  const std::string hex = path.substr(path.rfind('/') + 1);
  std::system(("mkdir -p " + level).c_str());
  const std::string copies[] = {level + "/" + hex + ".1234.1.part", level + "/" + hex + ".77.0.partial"};
  for (const std::string& copy : copies) std::ofstream(copy) << "half a copy";
  std::string outside = root_ + "/outside";
  std::ofstream(outside) << "not in the finish directory";
  const std::string other = ContentFilePath("", DigestOf(21)).substr(10);
  const std::string look_alikes[] = {
      level + "/" + hex + ".part",       level + "/" + hex + ".1234.part",  level + "/" + hex + ".12.x.part",
      level + "/" + hex + ".1.2.part.bak", level + "/" + hex + ".1.2.partial~", level + "/" + hex + "..2.part",
      level + "/" + other + ".1.2.part",  // a copy of another digest, in the wrong directory
  };
  for (const std::string& name : look_alikes) std::ofstream(name) << "junk";
  const std::string link = level + "/" + hex + ".5.5.part";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  const std::string directory = level + "/" + hex + ".6.6.part";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  auto untouched = [&] {
    for (const std::string& name : look_alikes) EXPECT_TRUE(Exists(name)) << name;
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(outside));
    EXPECT_TRUE(Exists(directory));
  };

  struct Case {
    const char* what;
    double grace_seconds;
    double later;  // seconds after now
    bool dry_run;
    bool removed;
  } const cases[] = {
      {"an hour old, with no grace", 0, 3600, false, false},
      {"two days old, a grace of three", 3 * 86400, 2 * 86400, false, false},
      {"two days old, a dry run", 0, 2 * 86400, true, true},
      {"two days old, with no grace", 0, 2 * 86400, false, true},
  };
  for (const Case& c : cases) {
    SweepOptions options;
    options.grace_seconds = c.grace_seconds;
    options.now = WallSeconds() + c.later;
    options.dry_run = c.dry_run;
    std::vector<SweptFile> removed;
    SweepReport report;
    ASSERT_TRUE(Sweep(options, &removed, &report)) << c.what;
    EXPECT_EQ(report.removed_temporaries, c.removed ? 2 : 0) << c.what;
    EXPECT_EQ(report.removed_temporary_bytes, c.removed ? 22 : 0) << c.what;
    EXPECT_EQ(report.removed_files, 0) << c.what;
    EXPECT_EQ(report.errors, 0) << report.first_error;
    ASSERT_EQ(removed.size(), c.removed ? 2u : 0u) << c.what;
    for (size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i].path, copies[i]) << c.what;
    for (const std::string& copy : copies) EXPECT_EQ(Exists(copy), !c.removed || c.dry_run) << c.what;
    untouched();
  }
  // No content went: registrations that looked ahead are not told of it.
  EXPECT_EQ(SweepsCounted(), 0);
}

// A registration that arrives after the sweep found its candidates, but
// before it decided: the content is referenced by then and stays.
TEST_F(ContentSweepTest, ARegistrationBeforeTheDecisionKeepsItsContent) {
  std::string path = Place(DigestOf(20), "racing");
  SweepOptions options;
  options.grace_seconds = 0;
  options.now = WallSeconds() + 1;
  int registered = -1;
  options.before_decision = [&] { registered = Register(*other_, "raced", DigestOf(20), 6); };
  std::vector<SweptFile> files;
  SweepReport report;
  ASSERT_TRUE(Sweep(options, &files, &report));
  EXPECT_EQ(registered, 0);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(report.kept_referenced, 1);
  EXPECT_TRUE(Exists(path));
}

// Registrations on another connection and thread racing sweeps, in both
// orders: whichever wins, a registered version's content is in place, and a
// registration that lost is refused as needing an upload.
TEST_F(ContentSweepTest, RegistrationsRacingTheSweepNeverLoseContent) {
  constexpr int kRounds = 40;
  constexpr int kFilesPerRound = 8;
  int accepted = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> digests;
    for (int i = 0; i < kFilesPerRound; ++i) {
      digests.push_back(DigestOf(1000 + round * kFilesPerRound + i));
      Place(digests.back(), "content " + std::to_string(i));
    }
    std::vector<int> results(kFilesPerRound, -1);
    std::thread registrations([&] {
      // Spread the registrations over the sweep's time.
      if (round % 2) Sleep(round % 5);
      for (int i = 0; i < kFilesPerRound; ++i) {
        results[i] = Register(*other_, "f" + std::to_string(round) + "-" + std::to_string(i), digests[i],
                              static_cast<int64_t>(("content " + std::to_string(i)).size()));
      }
    });
    SweepOptions options;
    options.grace_seconds = 0;
    options.now = WallSeconds() + 1;
    std::vector<SweptFile> files;
    SweepReport report;
    bool ok = Sweep(options, &files, &report);
    registrations.join();
    ASSERT_TRUE(ok);
    for (int i = 0; i < kFilesPerRound; ++i) {
      bool present = Exists(ContentFilePath(finish_, digests[i]));
      if (results[i] == 0) {
        ++accepted;
        EXPECT_TRUE(present) << "round " << round << " file " << i << ": registered, content swept";
      } else {
        ++refused;
        EXPECT_EQ(results[i], comm_version::ERR_FILE_NEED_UPLOAD);
        EXPECT_FALSE(present);
      }
    }
  }
  // Every version of the store has its content.
  Statement* versions = db_->Prepare("SELECT hash, size FROM versions WHERE hash <> ?");
  versions->BindBlob(1, kAnchorDigest);
  int rc;
  int count = 0;
  while ((rc = versions->Step()) == kStepRow) {
    ++count;
    EXPECT_EQ(CheckContentFile(finish_, versions->Blob(0), versions->Int(1)), 0);
  }
  versions->Reset();
  EXPECT_EQ(count, accepted);
  EXPECT_EQ(accepted + refused, kRounds * kFilesPerRound);
  std::printf("registrations accepted %d, refused as swept %d\n", accepted, refused);
}

// A registration that looked at its content before the write lock
// (LookAtContent, after reading the count of sweeps), and a sweep that
// removed the content after the look: the registration checks its content
// again and is refused as needing an upload. The sweep ends; or its
// process ends right after the removal, so that none of its commits from
// then on stand; or it had marked its removals already when the look was
// taken, and its process ends after the removal.
TEST_F(ContentSweepTest, ARegistrationThatLookedBeforeASweepRemovedItsContentChecksAgain) {
  Statement* account = db_->Prepare(
      "INSERT INTO accounts(id, name, password_hash, root_dir_id, created_time) VALUES(1, 'owner', '-', ?, 0)");
  ASSERT_TRUE(account);
  account->Bind(1, scope_.root_dir_id);
  ASSERT_TRUE(account->Run());
  account->Reset();
  ServiceContext context;
  context.finish_dir = finish_;
  std::string token;
  ASSERT_TRUE(OpenSession(*db_, {1, "owner", scope_.root_dir_id}, context.sessions, WallSeconds(), &token));
  enum class Sweep { kEnds, kLostAfterTheRemoval, kMarkedBeforeTheLook };
  int n = 30;
  for (Sweep sweep : {Sweep::kEnds, Sweep::kLostAfterTheRemoval, Sweep::kMarkedBeforeTheLook}) {
    SCOPED_TRACE(n);
    const std::string digest = DigestOf(++n);
    const std::string path = Place(digest, "looked at");
    cw::UpdateFile request;
    request.set_token(token);
    request.set_group_id(0);
    request.set_pdirid(0);
    request.set_file_name("f" + std::to_string(n));
    request.set_size(9);
    request.set_hash(digest);
    if (sweep == Sweep::kMarkedBeforeTheLook) {
      ASSERT_TRUE(db_->TryLockSweep());
      ASSERT_TRUE(BeginContentRemoval(*db_));
      db_->UnlockSweep();
    }
    std::atomic<int64_t> sweeps{SweepsCounted()};
    const ContentLook look = LookAtContent(context, request, sweeps.load());
    ASSERT_EQ(look.rc, 0);

    if (sweep == Sweep::kMarkedBeforeTheLook) {
      ASSERT_EQ(unlink(path.c_str()), 0);  // what the marked sweep removes
    } else {
      std::string error;
      nimbora_test::FaultyDatabase sweeper(SqliteDatabase::Open(root_ + "/store.db", false, &error, false));
      if (sweep == Sweep::kLostAfterTheRemoval) sweeper.commit_fails = [&] { return !Exists(path); };
      SweepOptions options;
      options.grace_seconds = 0;
      options.now = WallSeconds() + 1;
      SweepReport report;
      EXPECT_EQ(SweepContent(sweeper, finish_, options, nullptr, &report, &error), sweep == Sweep::kEnds) << error;
      EXPECT_EQ(report.removed_files, 1);
    }

    cw::ReplyUpdateFile reply;
    EXPECT_EQ(HandleUpdateFile(*db_, context, request, &reply, look, &sweeps), comm_version::ERR_FILE_NEED_UPLOAD);
    EXPECT_EQ(sweeps.load(), SweepsCounted());
  }
  Statement* versions = db_->Prepare("SELECT COUNT(*) FROM versions WHERE hash <> ?");
  versions->BindBlob(1, kAnchorDigest);
  ASSERT_EQ(versions->Step(), kStepRow);
  EXPECT_EQ(versions->Int(0), 0);
  versions->Reset();
}

// A sweep that died while it removed files left the store's mark of its
// removals: the mark is cleared when it is found unchanged twice with no
// sweep holding the store's sweep lock (ClearDeadSweepsMark), never while one
// does; and by the end of the next sweep that removes files.
TEST_F(ContentSweepTest, TheMarkOfASweepThatDiedIsClearedOnceNoSweepHoldsTheLock) {
  auto mark = [&] {
    ASSERT_TRUE(db_->TryLockSweep());
    ASSERT_TRUE(BeginContentRemoval(*db_));
    db_->UnlockSweep();
  };
  mark();
  EXPECT_EQ(SweepsCounted(), 1);
  std::string error;
  int64_t seen = -1;
  ASSERT_TRUE(other_->TryLockSweep());
  EXPECT_TRUE(ClearDeadSweepsMark(*db_, &seen, &error)) << error;
  EXPECT_TRUE(ClearDeadSweepsMark(*db_, &seen, &error)) << error;
  EXPECT_EQ(SweepsCounted(), 1);
  other_->UnlockSweep();
  EXPECT_TRUE(ClearDeadSweepsMark(*db_, &seen, &error)) << error;
  EXPECT_EQ(SweepsCounted(), 1);
  EXPECT_TRUE(ClearDeadSweepsMark(*db_, &seen, &error)) << error;
  EXPECT_EQ(SweepsCounted(), 2);
  EXPECT_TRUE(ClearDeadSweepsMark(*db_, &seen, &error)) << error;
  EXPECT_EQ(SweepsCounted(), 2);
  // Without the lock the mark cannot be set: a sweep that lost its lock
  // changes nothing.
  EXPECT_FALSE(BeginContentRemoval(*db_));
  EXPECT_EQ(SweepsCounted(), 2);

  mark();
  Place(DigestOf(40), "unreferenced");
  SweepOptions options;
  options.grace_seconds = 0;
  options.now = WallSeconds() + 1;
  std::vector<SweptFile> files;
  SweepReport report;
  ASSERT_TRUE(Sweep(options, &files, &report));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(SweepsCounted(), 6);
}

}  // namespace
