// Listings from replies the real server never sends (groups, other special
// types, names that are no single path component, huge sizes, fractional
// times), answered by a scripted peer on 127.0.0.1.
#include "svr_src/listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/scripted_peer.h"
#include "protocol/transport.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"

namespace {

// groupRoot and special are the two values IsShownSubdirectory tests; the listing code reads
// neither the parent id nor the action ids set here.
comm_web2vs::DirStruct Dir(int64_t id, const std::string& name, int32_t special, int64_t groupRoot,
                           double time = 1.0) {
  comm_web2vs::DirStruct dir;
  dir.set_dir_id(id);
  dir.set_grp_id(0);
  dir.set_pdir_id(0);
  dir.set_grp_root(groupRoot);
  dir.set_action_id(0);
  dir.set_finish_id(0);
  dir.set_time(time);
  dir.set_name(name);
  dir.set_special_type(special);
  dir.set_is_del(false);
  return dir;
}

// The parent id is fixed at 9, unlike any directory id in the reply, so a test can tell that the
// cached value came from the file's own record.
comm_web2vs::FileStruct File(int64_t id, const std::string& name, int64_t size, double time) {
  comm_web2vs::FileStruct file;
  file.set_file_id(id);
  file.set_grp_id(0);
  file.set_pdir_id(9);
  file.set_version(1);
  file.set_size(size);
  file.set_hash(std::string(20, '\0'));
  file.set_special_type(0);
  file.set_is_del(false);
  file.set_action_id(0);
  file.set_finish_id(0);
  file.set_time(time);
  file.set_name(name);
  return file;
}

// The one reply the peer gives to every ListDir.
comm_web2vs::ReplyListDir Reply() {
  comm_web2vs::ReplyListDir reply;
  reply.set_is_ok(true);
  *reply.add_subdirs() = Dir(10, "plain", 0, 0);
  *reply.add_subdirs() = Dir(11, "inGroup", 0, 5);
  *reply.add_subdirs() = Dir(12, "drop", 2, 0);
  *reply.add_subdirs() = Dir(13, "special16", 16, 0);
  *reply.add_subdirs() = Dir(14, "a\\b", 0, 0);
  *reply.add_subdirs() = Dir(15, "..", 0, 0);
  *reply.add_subdirs() = Dir(16, "PUBLIC", 0, 0);
  *reply.add_subdirs() = Dir(17, "Publicity", 0, 0);
  *reply.add_subdirs() = Dir(18, "uploadonly", 0, 0);
  *reply.add_subdirs() = Dir(19, std::string(300, 'n'), 0, 0);
  *reply.add_del_subdirs() = Dir(20, "deletedDir", 0, 0);
  *reply.add_subfiles() = File(30, "big.bin", 5000000000LL, 1.9);
  *reply.add_subfiles() = File(31, "x/y", 1, 1.0);
  *reply.add_del_subfiles() = File(32, "deleted.txt", 1, 1.0);
  return reply;
}

// Runs ListIntoCaches against a peer that answers each request with the same reply, so differences
// between two listings come from the path's visibility rule alone.
class ScriptedListingTest : public testing::Test {
 protected:
  void SetUp() override {
    // The id caches outlive a test; entries left by an earlier one would upset the checks for
    // unknown paths.
    ClearIdCaches();
    peer_ = std::make_unique<ScriptedPeer>([](PeerConnection& connection) {
      // Each List call costs one request, so 20 leaves ample room; the handler ends early when no
      // request can be read within five seconds.
      for (int i = 0; i < 20; ++i) {
        comm_web2vs::Package request;
        if (!connection.ReadRequest(&request, std::chrono::seconds(5))) return;
        connection.Write(ReplyFrame(comm_web2vs::PKG_REPLY_LIST_DIR, Reply()));
      }
    });
    // Drops a connection left from before, so that the requests go to this test's peer.
    vs_close();
    ASSERT_EQ(vs_connect("127.0.0.1", peer_->port()), 0);
  }
  void TearDown() override {
    vs_close();
    peer_.reset();
    ClearIdCaches();
  }

  // The path must already be in the id caches: the fixed top folders are, any other needs
  // PutDirectory first. Calling ListIntoCaches directly bypasses the listing memory, so a repeated
  // call asks the peer again.
  std::vector<WIN32_FIND_DATAW> List(const std::wstring& path) {
    std::vector<WIN32_FIND_DATAW> entries;
    DirIds ids;
    EXPECT_TRUE(LookupDirIds(path.c_str(), &ids));
    EXPECT_EQ(ListIntoCaches(path, ids, [&](WIN32_FIND_DATAW* entry) { entries.push_back(*entry); }), 0);
    return entries;
  }

  // Keeps the order of reporting, subdirectories before files and each in reply order, which the
  // exact comparisons rely on.
  static std::vector<std::wstring> Names(const std::vector<WIN32_FIND_DATAW>& entries) {
    std::vector<std::wstring> names;
    for (const auto& entry : entries) names.push_back(entry.cFileName);
    return names;
  }

  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(ScriptedListingTest, VisibilityDependsOnTheListedDirectory) {
  auto sync = List(L"\\sync");
  // The rule here is mask 2, expected 0: "drop" (2 & 2 = 2) is hidden and "special16" (16 & 2 = 0)
  // is shown. The exact list also proves that the 300-byte name is left out.
  EXPECT_EQ(Names(sync), (std::vector<std::wstring>{L"plain", L"special16", L"PUBLIC", L"Publicity",
                                                    L"uploadonly", L"big.bin"}));
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\inGroup")) << "a group's directory never appears";
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\drop"));
  // Deleted entries travel in separate lists of the reply, which ListIntoCaches does not read.
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\deletedDir"));
  EXPECT_FALSE(IsKnownFile(L"\\sync\\deleted.txt"));

  // Mask 2 with expected 2 turns the choice round: only special type 2 passes, and files are
  // skipped altogether.
  EXPECT_EQ(Names(List(L"\\oneway")), (std::vector<std::wstring>{L"drop"}));
  EXPECT_FALSE(IsKnownFile(L"\\oneway\\big.bin"));

  // Below the top level, special type 16 hides and bit 2 does not.
  PutDirectory(L"\\sync\\a", DirIds{10, 0});
  // Mask 16, expected 0: 16 & 16 = 16 hides "special16", while 2 & 16 = 0 lets "drop" through.
  EXPECT_EQ(Names(List(L"\\sync\\a")), (std::vector<std::wstring>{L"plain", L"drop", L"PUBLIC",
                                                                   L"Publicity", L"uploadonly",
                                                                   L"big.bin"}));
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a\\special16"));
}

TEST_F(ScriptedListingTest, NamesThatAreNoSinglePathComponentAreLeftOut) {
  auto entries = List(L"\\sync");
  // "a\b" would be cached as the child "b" of "\sync\a"; "x/y" cannot be shown.
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a\\b"));
  // The entry is dropped whole, so its first part must not turn up as a directory either.
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a"));
  EXPECT_FALSE(IsKnownFile(L"\\sync\\x/y"));
  for (const auto& entry : entries) {
    EXPECT_STRNE(entry.cFileName, L"..");
    EXPECT_NE(std::wstring(entry.cFileName).size(), 300u);
  }
}

TEST_F(ScriptedListingTest, EntriesCarryAttributesSizesAndTimes) {
  auto entries = List(L"\\sync");
  for (const auto& entry : entries) {
    std::wstring name = entry.cFileName;
    if (name == L"big.bin") {
      EXPECT_EQ(entry.dwFileAttributes, 128u);
      EXPECT_EQ(entry.nFileSizeHigh, 1u);
      // 5000000000 = 1 * 4294967296 + 705032704, which gives the high and low halves.
      EXPECT_EQ(entry.nFileSizeLow, 705032704u);
      uint64_t ticks = (static_cast<uint64_t>(entry.ftLastWriteTime.dwHighDateTime) << 32) |
                       entry.ftLastWriteTime.dwLowDateTime;
      EXPECT_EQ(ticks, 116444736000000000ULL + 10000000ULL) << "1.9 s truncated to 1 s";
    } else {
      // The system attribute (4, added to 16) needs the whole name to match in any case, so
      // "Publicity" stays at 16.
      bool system = name == L"PUBLIC" || name == L"uploadonly";
      EXPECT_EQ(entry.dwFileAttributes, system ? 20u : 16u) << entry.cFileName;
      EXPECT_EQ(entry.nFileSizeLow, 0u);
    }
  }
  FileIds ids;
  // Found although the server spelled it "big.bin": the cache lookup ignores case.
  ASSERT_TRUE(LookupFileIds(L"\\sync\\BIG.BIN", &ids));
  EXPECT_EQ(ids.file_id, 30);
  EXPECT_EQ(ids.pdir_id, 9);
}

TEST(ServerTimeToFileTime, TruncatesTowardZero) {
  struct Case {
    double seconds;
    uint64_t ticks;
  };
  // The negative case tells truncation from rounding down: -1.9 becomes -1, one second (10000000
  // ticks) before the 1970 epoch, where rounding down would give two.
  const std::vector<Case> cases = {
      {0.0, 116444736000000000ULL},
      {1.9, 116444736010000000ULL},
      {-1.9, 116444735990000000ULL},
      {1325376000.5, 1325376000ULL * 10000000ULL + 116444736000000000ULL},
  };
  for (const auto& c : cases) {
    FILETIME time = ServerTimeToFileTime(c.seconds);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    EXPECT_EQ(ticks, c.ticks) << c.seconds;
  }
}

}  // namespace
