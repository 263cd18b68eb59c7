#include "svr_src/id_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class IdCacheTest : public testing::Test {
 protected:
  void SetUp() override { ClearIdCaches(); }
  void TearDown() override { ClearIdCaches(); }
};

TEST_F(IdCacheTest, FixedPlacesAreKnownInAnyCaseAndNeverStored) {
  struct Case {
    const wchar_t* path;
    DirIds ids;
  };
  const std::vector<Case> cases = {
      {L"\\", {-1, -1}}, {L"\\sync", {0, 0}}, {L"\\SYNC", {0, 0}}, {L"\\Oneway", {0, 0}}};
  for (const auto& c : cases) {
    DirIds ids{7, 7};
    EXPECT_TRUE(IsKnownDirectory(c.path)) << c.path;
    ASSERT_TRUE(LookupDirIds(c.path, &ids)) << c.path;
    EXPECT_EQ(ids.dir_id, c.ids.dir_id) << c.path;
    EXPECT_EQ(ids.grp_id, c.ids.grp_id) << c.path;
    EXPECT_FALSE(IsKnownFile(c.path)) << c.path;
  }
  // A put under a fixed place does not change its answer.
  PutDirectory(L"\\sync", DirIds{5, 5});
  DirIds ids{};
  ASSERT_TRUE(LookupDirIds(L"\\Sync", &ids));
  EXPECT_EQ(ids.dir_id, 0);

  EXPECT_FALSE(IsKnownDirectory(L"\\other"));
  EXPECT_FALSE(LookupDirIds(L"\\sync\\never", &ids));
}

TEST_F(IdCacheTest, KeysMatchWithoutRegardToAsciiCaseOnly) {
  PutDirectory(L"\\sync\\Docs", DirIds{11, 2});
  PutFile(L"\\sync\\Docs\\Read Me.TXT", FileIds{21, 2, 11});

  DirIds dir{};
  ASSERT_TRUE(LookupDirIds(L"\\SYNC\\docs", &dir));
  EXPECT_EQ(dir.dir_id, 11);
  FileIds file{};
  ASSERT_TRUE(LookupFileIds(L"\\sync\\docs\\read me.txt", &file));
  EXPECT_EQ(file.file_id, 21);
  EXPECT_EQ(file.grp_id, 2);
  EXPECT_EQ(file.pdir_id, 11);

  // A file is not a directory and the other way round.
  EXPECT_FALSE(IsKnownFile(L"\\sync\\docs"));
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\docs\\read me.txt"));

  PutDirectory(L"\\sync\\\u00c9t\u00e9", DirIds{12, 2});
  EXPECT_TRUE(IsKnownDirectory(L"\\sync\\\u00c9T\u00e9"));
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\\u00e9t\u00e9"));
  // Prefixes are different keys.
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\Doc"));
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\Docs2"));
}

TEST_F(IdCacheTest, PutOverwritesTheCaselesslyEqualEntry) {
  PutFile(L"\\sync\\a.txt", FileIds{1, 0, 0});
  PutFile(L"\\sync\\A.TXT", FileIds{2, 0, 0});
  FileIds ids{};
  ASSERT_TRUE(LookupFileIds(L"\\sync\\a.txt", &ids));
  EXPECT_EQ(ids.file_id, 2);
  EXPECT_TRUE(EraseFile(L"\\Sync\\a.Txt"));
  EXPECT_FALSE(IsKnownFile(L"\\sync\\a.txt"));
  EXPECT_FALSE(EraseFile(L"\\sync\\a.txt"));
}

// A directory's old path keeps nothing: a new directory of that name must not
// show (or delete) the moved directory's files. Entries below the new path
// (of whatever the move replaced) go too; both are listed afresh.
TEST_F(IdCacheTest, RekeyAndEraseOfADirectoryForgetEverythingBelowIt) {
  PutDirectory(L"\\sync\\a", DirIds{3, 0});
  PutDirectory(L"\\sync\\a\\sub", DirIds{7, 0});
  PutFile(L"\\sync\\a\\f.txt", FileIds{4, 0, 3});
  PutFile(L"\\sync\\A\\sub\\g.txt", FileIds{8, 0, 7});
  PutFile(L"\\sync\\b\\stale.txt", FileIds{9, 0, 5});
  PutFile(L"\\sync\\ab.txt", FileIds{10, 0, 0});
  RekeyDirectory(L"\\sync\\a", L"\\sync\\b", DirIds{3, 0});

  DirIds dir{};
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a"));
  ASSERT_TRUE(LookupDirIds(L"\\sync\\b", &dir));
  EXPECT_EQ(dir.dir_id, 3);
  for (const wchar_t* gone : {L"\\sync\\a\\f.txt", L"\\sync\\a\\sub\\g.txt", L"\\sync\\b\\stale.txt"}) {
    EXPECT_FALSE(IsKnownFile(gone)) << gone;
  }
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a\\sub"));
  EXPECT_TRUE(IsKnownFile(L"\\sync\\ab.txt")) << "a sibling sharing the prefix stays";

  PutFile(L"\\sync\\b\\h.txt", FileIds{11, 0, 3});
  EXPECT_TRUE(EraseDirectory(L"\\sync\\b"));
  EXPECT_FALSE(IsKnownFile(L"\\sync\\b\\h.txt"));

  // Re-keying onto a caselessly equal key of another entry replaces it.
  PutFile(L"\\sync\\x", FileIds{5, 0, 0});
  PutFile(L"\\sync\\y", FileIds{6, 0, 0});
  RekeyFile(L"\\sync\\x", L"\\sync\\Y", FileIds{5, 0, 0});
  FileIds file{};
  ASSERT_TRUE(LookupFileIds(L"\\sync\\y", &file));
  EXPECT_EQ(file.file_id, 5);
  EXPECT_FALSE(IsKnownFile(L"\\sync\\x"));
}

TEST_F(IdCacheTest, SpellingComparesEveryNameWithTheOneTheCachesHold) {
  PutDirectory(L"\\sync\\Docs", DirIds{5, 5});
  PutFile(L"\\sync\\Docs\\Plan.txt", FileIds{6, 5, 5});
  // A rename to another case re-spells the entry.
  PutFile(L"\\sync\\Docs\\old.txt", FileIds{7, 5, 5});
  RekeyFile(L"\\sync\\Docs\\old.txt", L"\\sync\\Docs\\OLD.txt", FileIds{7, 5, 5});
  struct Case {
    const wchar_t* path;
    Spelling spelling;
  };
  const Case cases[] = {
      {L"\\sync\\Docs\\Plan.txt", Spelling::kAsStored},
      {L"\\sync\\Docs\\new.txt", Spelling::kAsStored},  // nothing to differ from
      {L"\\sync\\Docs\\OLD.txt", Spelling::kAsStored},
      {L"\\sync\\Docs\\old.txt", Spelling::kNameOtherwise},
      {L"\\sync\\Docs\\plan.TXT", Spelling::kNameOtherwise},
      {L"\\sync\\docs", Spelling::kNameOtherwise},
      {L"\\sync\\docs\\Plan.txt", Spelling::kParentOtherwise},
      {L"\\Sync\\Docs", Spelling::kParentOtherwise},
      {L"\\HISTORY", Spelling::kNameOtherwise},
      {L"\\history\\sync", Spelling::kAsStored},
      {L"\\", Spelling::kAsStored},
  };
  for (const Case& c : cases) EXPECT_EQ(SpellingOf(c.path), c.spelling) << c.path;
}

// A reconnect starts a new session: an operation that resolves afterwards
// takes nothing learnt before as known (the server may hold a restored store),
// while one that resolved before it keeps its entries instead of finding its
// paths gone. A listing still settles the old entries.
TEST_F(IdCacheTest, AReconnectHidesOldEntriesFromLaterOperationsOnly) {
  PutDirectory(L"\\sync\\a", DirIds{11, 2});
  PutFile(L"\\sync\\a\\f", FileIds{21, 2, 11});
  UseCurrentIdSession();  // this thread's operation is under way
  StartIdCacheSession();

  FileIds file{};
  ASSERT_TRUE(LookupFileIds(L"\\sync\\a\\f", &file)) << "the operation under way lost its file";
  EXPECT_EQ(file.file_id, 21);
  uint64_t session = 0;
  EXPECT_FALSE(LookupCurrentFileIds(L"\\sync\\a\\f", &file, &session)) << "not learnt from this server";

  std::thread later([] {
    UseCurrentIdSession();
    FileIds ids{};
    DirIds dir{};
    EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a"));
    EXPECT_FALSE(LookupDirIds(L"\\sync\\a", &dir));
    EXPECT_FALSE(LookupFileIds(L"\\sync\\a\\f", &ids));
    EXPECT_EQ(CachedChildren(L"\\sync\\a").size(), 1u) << "a listing of the directory settles the old entry";
    PutFile(L"\\sync\\a\\f", FileIds{22, 2, 11});
    ASSERT_TRUE(LookupFileIds(L"\\sync\\a\\f", &ids));
    EXPECT_EQ(ids.file_id, 22);
  });
  later.join();
  ASSERT_TRUE(LookupFileIds(L"\\sync\\a\\f", &file));
  EXPECT_EQ(file.file_id, 22) << "what was learnt again is seen by every operation";
  ASSERT_TRUE(LookupCurrentFileIds(L"\\sync\\a\\f", &file, &session));
  EXPECT_EQ(session, CurrentIdSession());
  UseCurrentIdSession();
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a"));
}

TEST_F(IdCacheTest, ConcurrentWorkersSeeConsistentEntries) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        std::wstring path = L"\\sync\\d" + std::to_wstring(i % 50);
        PutDirectory(path, DirIds{i, t});
        DirIds ids{};
        if (LookupDirIds(path.c_str(), &ids)) {
          EXPECT_GE(ids.dir_id, 0);
        }
        if (i % 3 == 0) EraseDirectory(path);
        PutFile(path + L"\\f", FileIds{i, t, i});
        RekeyFile(path + L"\\f", path + L"\\g", FileIds{i, t, i});
      }
    });
  }
  for (auto& worker : workers) worker.join();
  FileIds ids{};
  EXPECT_TRUE(LookupFileIds(L"\\sync\\d49\\g", &ids));
  EXPECT_FALSE(IsKnownFile(L"\\sync\\d49\\f"));
}

}  // namespace
