// Listings and metadata against the real version server: the root and the two
// top-level folders, the visibility rules, path resolution, file and directory
// information, free space, security and volume information.
#include <sys/statvfs.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "platform/textcodec.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "svr_src/listing.h"
#include "tests/drive/drive_fixture.h"

namespace drive_test {
namespace {

// Joins the two 32-bit halves of a FILETIME into one count of 100-nanosecond units, so that two
// times compare as plain numbers. The high half is widened before the shift, because shifting a
// 32-bit value by 32 bits is undefined.
uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// FILETIME of 2012-01-01 00:00:00 UTC.
constexpr uint64_t kReferenceTicks = 1325376000ULL * 10000000ULL + 116444736000000000ULL;

// Compares exactly, case included, and does not depend on the order in which the server returns
// entries.
bool Contains(const std::vector<std::wstring>& names, const std::wstring& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Adds nothing to the shared fixture but a suite name. The tests follow one pattern: build entries
// through the drive, clear the id caches, then check what a listing or lookup brings back from the
// server.
class ListingTest : public DriveTest {};

TEST_F(ListingTest, RootListsTheThreeFoldersWithoutAsking) {
  server_.Stop();  // nothing may reach the server
  // Starts at -1 so that a call which leaves the result unset fails the check.
  int result = -1;
  auto entries = ListEntries(L"\\", &result);
  ASSERT_EQ(result, 0);
  // Has to be an ASSERT: the lines below index entries 0 to 2, which would run past the end of a
  // shorter list.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_STREQ(entries[0].cFileName, L"sync");
  EXPECT_STREQ(entries[1].cFileName, L"oneway");
  EXPECT_STREQ(entries[2].cFileName, L"history");
  for (const auto& entry : entries) {
    // The Windows attribute bits 16 (directory) and 4 (system) together. All three folders also
    // carry one fixed time, since no server is there to supply one.
    EXPECT_EQ(entry.dwFileAttributes, 20u);
    EXPECT_EQ(Ticks(entry.ftCreationTime), kReferenceTicks);
    EXPECT_EQ(Ticks(entry.ftLastAccessTime), kReferenceTicks);
    EXPECT_EQ(Ticks(entry.ftLastWriteTime), kReferenceTicks);
    EXPECT_EQ(entry.nFileSizeLow, 0u);
  }
  // Listing the root teaches the caches nothing about what lies below the folders.
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\anything"));
}

TEST_F(ListingTest, SyncHidesOnewayRootsAndOnewayShowsOnlyThem) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\Docs"), 0);
  ASSERT_EQ(MakeDirectory(L"\\sync\\Public"), 0);
  // Begins with the letters of "Public". Matching that name by prefix would give this directory
  // attributes 20 as well, while the loop below expects 16.
  ASSERT_EQ(MakeDirectory(L"\\sync\\Publicity"), 0);
  ASSERT_EQ(MakeDirectory(L"\\oneway\\Drop"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\top.txt"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\top.txt", "12345", 0), 0);
  ASSERT_EQ(CreateNew(L"\\oneway\\Drop\\inside.txt"), 0);

  // The creates above filled the caches. Once they are cleared, the lookups further down can be
  // answered just by what the listings put back.
  ClearIdCaches();
  int result = -1;
  auto sync = ListEntries(L"\\sync", &result);
  ASSERT_EQ(result, 0);
  std::vector<std::wstring> names;
  for (const auto& entry : sync) {
    names.push_back(entry.cFileName);
    std::wstring name = entry.cFileName;
    if (name == L"top.txt") {
      EXPECT_EQ(entry.dwFileAttributes, 128u);
      EXPECT_EQ(entry.nFileSizeLow, 5u);
    } else {
      // Public is the one directory here that gets the extra bit 4 (16 + 4 = 20); Docs and
      // Publicity are plain directories with 16.
      EXPECT_EQ(entry.dwFileAttributes, name == L"Public" ? 20u : 16u) << entry.cFileName;
    }
  }
  EXPECT_TRUE(Contains(names, L"Docs"));
  EXPECT_TRUE(Contains(names, L"top.txt"));
  // On the server Drop lies in the same top directory as Docs, so the drive has to filter it out
  // of this view.
  EXPECT_FALSE(Contains(names, L"Drop"));
  // Hiding covers the cache too: the listing must not register a hidden root under its \sync path,
  // or it could be opened there.
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\Drop"));

  auto oneway = List(L"\\oneway", &result);
  ASSERT_EQ(result, 0);
  // Compares the whole list, so a leftover Docs, Public or top.txt would fail it as well as a
  // missing Drop.
  EXPECT_EQ(oneway, std::vector<std::wstring>{L"Drop"});
  EXPECT_FALSE(IsKnownFile(L"\\oneway\\top.txt"));
  EXPECT_EQ(List(L"\\oneway\\Drop"), std::vector<std::wstring>{L"inside.txt"});

  // Listed children are found in any case.
  EXPECT_TRUE(IsKnownDirectory(L"\\SYNC\\docs"));
  EXPECT_TRUE(IsKnownFile(L"\\Sync\\TOP.TXT"));
}

TEST_F(ListingTest, UnknownDirectoryListsAsPathNotFound) {
  // Starts as success, so the expected -3 has to come from the call.
  int result = 0;
  EXPECT_TRUE(List(L"\\sync\\missing", &result).empty());
  EXPECT_EQ(result, -3);
  // A name directly under the root that is none of the three folders gives the same code as a
  // missing directory inside \sync.
  EXPECT_TRUE(List(L"\\elsewhere", &result).empty());
  EXPECT_EQ(result, -3);
}

TEST_F(ListingTest, FullPathOpensRightAfterMountingByListingAncestors) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\a"), 0);
  ASSERT_EQ(MakeDirectory(L"\\sync\\a\\b"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\a\\b\\deep.txt"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\a\\b\\deep.txt", "deep bytes", 0), 0);

  ClearIdCaches();  // as after mounting: nothing listed yet
  // With empty caches the path is resolved from the top: listing \sync finds a, listing that finds
  // b, and listing b finds deep.txt. The capital A shows that each step may match a name in
  // another case.
  EXPECT_EQ(ReadAll(L"\\sync\\A\\b\\deep.txt"), "deep bytes");
  // The ancestors listed on the way stay in the cache after the read.
  EXPECT_TRUE(IsKnownDirectory(L"\\sync\\a\\b"));

  // Cleared before each kind of call, so that reading, opening a directory and listing one each
  // have to resolve the path from nothing.
  ClearIdCaches();
  Open open;
  EXPECT_EQ(SyncOpenDirectory(L"\\sync\\a\\b", &open.info), 0);
  SyncCloseFile(L"\\sync\\a\\b", &open.info);
  ClearIdCaches();
  EXPECT_EQ(List(L"\\sync\\a\\b"), std::vector<std::wstring>{L"deep.txt"});
}

TEST_F(ListingTest, MissingNamesDoNotListTheSameDirectoryAgainAndAgain) {
  ClearIdCaches();
  Open open;
  // This first miss lists \sync to look for the name, and that listing starts the period in which
  // later misses are answered without asking again.
  EXPECT_EQ(Create(open, L"\\sync\\late.txt", OPEN_EXISTING), -2);
  Finish(open, L"\\sync\\late.txt");
  // The rest of the test rests on this: if \sync did not count as freshly listed, the second open
  // would find the file.
  EXPECT_TRUE(ListedRecently(L"\\sync"));

  // Another client adds the file; the drive does not list "\sync" again
  // while its listing is fresh, so the name stays missing for that moment.
  const std::string empty;
  uint8_t digest[20];
  std::string hash = Sha1Of(empty);
  // The request takes the digest as 20 raw bytes, not as hexadecimal text, so the string has to
  // hold exactly 20.
  std::copy(hash.begin(), hash.end(), digest);
  ASSERT_EQ(CreateNew(L"\\sync\\placeholder"), 0);  // puts the empty content in place
  FileIds added;
  // Goes straight to the server and past the drive's caches, as a change by another client would.
  // Ids {0, 0} name the server's top directory, the one that \sync shows.
  ASSERT_EQ(req_update_file(DirIds{0, 0}, L"late.txt", 0, digest, &added), 0);
  Open again;
  // Still missing although the server has it. The steps since the first miss must take less time
  // than kListingMemory, or this open would list again and return 0.
  EXPECT_EQ(Create(again, L"\\sync\\late.txt", OPEN_EXISTING), -2);
  Finish(again, L"\\sync\\late.txt");

  // Once the listing is old, the next miss lists again and finds it.
  std::this_thread::sleep_for(kListingMemory + std::chrono::milliseconds(100));
  Open later;
  EXPECT_EQ(Create(later, L"\\sync\\late.txt", OPEN_EXISTING), 0);
  Finish(later, L"\\sync\\late.txt");
}

TEST_F(ListingTest, FileInformationComesFromTheServerOrTheOpenFile) {
  ASSERT_EQ(CreateNew(L"\\sync\\i.txt"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\i.txt", "0123456789", 0), 0);
  ClearIdCaches();

  Open open;
  ASSERT_EQ(Create(open, L"\\sync\\i.txt", OPEN_EXISTING), 0);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_EQ(SyncGetFileInformation(L"\\sync\\i.txt", &info, &open.info), 0);
  EXPECT_EQ(info.dwFileAttributes, 128u);
  // Nothing was written through this open, so the size is that of the version the server holds.
  EXPECT_EQ(info.nFileSizeLow, 10u);
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  EXPECT_EQ(Ticks(info.ftCreationTime), Ticks(info.ftLastWriteTime));
  // Later than the fixed time of the top folders, so the time is the entry's own.
  EXPECT_GT(Ticks(info.ftCreationTime), kReferenceTicks);

  // After a write the open's temporary file answers, with its own size.
  DWORD written = 0;
  // Three bytes at offset 10, right behind the existing ten, make 10 + 3 = 13.
  ASSERT_EQ(SyncWriteFile(L"\\sync\\i.txt", "abc", 3, &written, 10, &open.info), 0);
  ASSERT_EQ(SyncGetFileInformation(L"\\sync\\i.txt", &info, &open.info), 0);
  EXPECT_EQ(info.nFileSizeLow, 13u);
  ASSERT_EQ(Finish(open, L"\\sync\\i.txt"), 0);

  struct Case {
    const wchar_t* path;
    int expected;
    DWORD attributes;
  };
  ASSERT_EQ(MakeDirectory(L"\\sync\\d"), 0);
  // An unknown name gives -2 here, whether it lies inside \sync or directly under the root.
  const std::vector<Case> cases = {
      {L"\\", 0, 16}, {L"\\sync", 0, 16}, {L"\\oneway", 0, 16}, {L"\\sync\\d", 0, 16},
      {L"\\sync\\nothing", -2, 0}, {L"\\other", -2, 0},
  };
  for (const auto& c : cases) {
    // This open never went through Create, so there is no open file to ask and the answer has to
    // come from the path.
    Open query;
    BY_HANDLE_FILE_INFORMATION dir{};
    EXPECT_EQ(SyncGetFileInformation(c.path, &dir, &query.info), c.expected)
        << testing::PrintToString(std::wstring(c.path));
    if (c.expected == 0) {
      // Compares just the directory bit; an entry may carry other bits and still pass.
      EXPECT_EQ(dir.dwFileAttributes & 16u, c.attributes);
    }
  }

  // A directory the server reports as deleted.
  DirIds d;
  // The ids come from the drive's cache. Deleting by them on the server leaves the cached entry in
  // place, so the query below still finds ids and learns of the deletion from the server: -3, not
  // the -2 of an unknown name.
  ASSERT_TRUE(LookupDirIds(L"\\sync\\d", &d));
  ASSERT_EQ(req_del_dir(d), 0);
  Open query;
  BY_HANDLE_FILE_INFORMATION dir{};
  EXPECT_EQ(SyncGetFileInformation(L"\\sync\\d", &dir, &query.info), -3);
}

TEST_F(ListingTest, FreeSpaceIsTheFinishVolumePlusTheStoredBytes) {
  ULONGLONG available = 0, total = 0, totalFree = 0;
  Open open;
  ASSERT_EQ(SyncGetDiskFreeSpace(&available, &total, &totalFree, &open.info), 0);
  struct statvfs volume;
  ASSERT_EQ(statvfs(finish_.c_str(), &volume), 0);
  // f_bavail counts blocks of f_frsize bytes. The product is formed as a double to match the
  // comparison below.
  const double expectedAvailable = static_cast<double>(volume.f_bavail) * volume.f_frsize;
  // Other processes may use the volume between the two calls, hence a margin of 256 MiB in place
  // of equality.
  EXPECT_NEAR(static_cast<double>(available), expectedAvailable, 256.0 * 1024 * 1024);
  int64_t used = -1;
  ASSERT_EQ(req_used_size(&used), 0);
  // Exact, unlike the check above: both numbers on the right belong to this run, and nothing is
  // stored between the two calls.
  EXPECT_EQ(total, available + static_cast<ULONGLONG>(used));
  EXPECT_GE(totalFree, available);

  // The stored bytes count toward the total.
  ASSERT_EQ(CreateNew(L"\\sync\\big"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\big", std::string(100000, 'b'), 0), 0);
  int64_t usedAfter = -1;
  ASSERT_EQ(req_used_size(&usedAfter), 0);
  EXPECT_GE(usedAfter, used + 100000);

  // Comes last because g_settings is shared, and free space queries made after this fail with -1.
  g_settings.FinishDirectory = L"/nonexistent/finish";
  EXPECT_EQ(SyncGetDiskFreeSpace(&available, &total, &totalFree, &open.info), -1);
}

TEST_F(ListingTest, SecurityDescriptorAndVolumeInformation) {
  Open open;
  unsigned char descriptor[64];
  // A fill pattern that makes stray writes visible: a byte that is still 0xEE was not touched.
  std::fill(std::begin(descriptor), std::end(descriptor), 0xEE);
  ULONG needed = 0;
  SECURITY_INFORMATION asked = 7;
  // 16 bytes are too few for the 20 needed. The call reports the size and leaves the buffer alone,
  // so a caller can retry with enough room.
  EXPECT_EQ(SyncGetFileSecurity(L"\\sync", &asked, descriptor, 16, &needed, &open.info), -122);
  EXPECT_EQ(needed, 20u);
  EXPECT_EQ(descriptor[0], 0xEE);
  // Reset so that the successful call has to report the size itself.
  needed = 0;
  EXPECT_EQ(SyncGetFileSecurity(L"\\sync", &asked, descriptor, 20, &needed, &open.info), 0);
  EXPECT_EQ(needed, 20u);
  EXPECT_EQ(descriptor[0], 1);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(descriptor[i], 0) << i;
  EXPECT_EQ(descriptor[20], 0xEE) << "nothing past the descriptor";

  wchar_t volume[64];
  wchar_t fileSystem[64];
  DWORD serial = 0, component = 0, flags = 0;
  // Sizes come as Dokan gives them: two per character (16-bit units in bytes).
  ASSERT_EQ(SyncGetVolumeInformation(volume, 2 * 64, &serial, &component, &flags, fileSystem,
                                     2 * 64, &open.info),
            0);
  EXPECT_STREQ(volume, L"NIMBORA");
  EXPECT_STREQ(fileSystem, L"Nimbora FileSystem");
  EXPECT_EQ(serial, 0x19831116u);
  EXPECT_EQ(component, 255u) << "the longest name of \\sync's children";
  EXPECT_EQ(flags, 271u);
  // The names go into half the size given.
  ASSERT_EQ(SyncGetVolumeInformation(volume, 8, &serial, &component, &flags, fileSystem, 12,
                                     &open.info),
            0);
  // A size of 8 gives room for 8 / 2 = 4 characters, one of them the terminator, which leaves
  // "NIM". In the same way 12 / 2 = 6 leaves the five letters "Nimbo".
  EXPECT_STREQ(volume, L"NIM");
  EXPECT_STREQ(fileSystem, L"Nimbo");
}

// Names stored before the server refused controls reach the drive: a
// listing shows them escaped, never raw, and the shown name opens the entry.
TEST_F(ListingTest, StoredNamesWithControlsListEscapedAndOpenByTheShownName) {
  // Both entries are made under plain names and renamed in the server's store afterwards, because
  // such names can no longer be created through the server.
  ASSERT_EQ(MakeDirectory(L"\\sync\\plaindir"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\plaindir\\inner.txt"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\plaindir\\inner.txt", "inner bytes", 0), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\plainfile"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\plainfile", "file bytes", 0), 0);
  // The stored names are changed while the server is down; it reads them when it starts again.
  ASSERT_TRUE(server_.Stop());
  ASSERT_EQ(server_.RenameStoredEntries("plaindir", "a\nb"), 1);
  // The bytes E2 80 AE are the UTF-8 form of U+202E, which reverses the text shown after it. The
  // last escape ends before g because g is not a hexadecimal digit.
  ASSERT_EQ(server_.RenameStoredEntries("plainfile", "x\xe2\x80\xaegnp.exe"), 1);
  std::string error;
  ASSERT_TRUE(server_.Start(&error)) << error;
  ClearIdCaches();

  int result = -1;
  std::vector<std::wstring> names = List(L"\\sync", &result);
  ASSERT_EQ(result, 0);
  // Each byte of the UTF-8 form becomes a percent sign and two capital hexadecimal digits: the
  // newline 0x0A turns into %0A, and U+202E into three such groups.
  EXPECT_TRUE(Contains(names, L"a%0Ab"));
  EXPECT_TRUE(Contains(names, L"x%E2%80%AEgnp.exe"));
  for (const std::wstring& name : names) {
    EXPECT_EQ(name.find_first_of(L"\n\x202e"), std::wstring::npos);
  }
  EXPECT_EQ(ReadAll(L"\\sync\\x%E2%80%AEgnp.exe"), "file bytes");
  // The escaped name also works as a directory on the way to other entries, not just as the last
  // part of a path.
  EXPECT_EQ(List(L"\\sync\\a%0Ab"), std::vector<std::wstring>{L"inner.txt"});
  EXPECT_EQ(ReadAll(L"\\sync\\a%0Ab\\inner.txt"), "inner bytes");
}

}  // namespace
}  // namespace drive_test
