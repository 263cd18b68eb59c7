// Reading and writing against the real version server: reads from the latest
// content, writes through the temporary file, partial overwrites, appends and
// truncation.
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "tests/drive/drive_fixture.h"
#include "tests/support/temp_dir.h"

namespace drive_test {
namespace {

using nimbora_test::WriteFileBytes;

// MakeFile sets up a registered file through the drive. ServerContent then checks results past the
// drive's read path, from the registered version and the content store, so that a mistake shared
// by reading and writing cannot hide itself.
class ReadWriteTest : public DriveTest {
 protected:
  // A file with the given content, registered through the drive.
  void MakeFile(const std::wstring& path, const std::string& content) {
    // A failed ASSERT leaves just this helper; the test that called it goes on.
    ASSERT_EQ(CreateNew(path), 0);
    // The create has already registered an empty file, so empty content needs no second open.
    if (!content.empty()) {
      ASSERT_EQ(WriteAt(path, content, 0), 0);
    }
  }

  // Goes from the cached ids to the latest version and on to the content file named by its digest.
  // The path must be in the cache. Size and digest are compared with the bytes read, so each call
  // also checks that what was registered matches what was stored.
  std::string ServerContent(const std::wstring& path) {
    FileIds ids;
    EXPECT_TRUE(LookupFileIds(path.c_str(), &ids));
    int64_t size = -1;
    std::string digest;
    EXPECT_TRUE(LatestVersion(ids, &size, &digest));
    std::string content = nimbora_test::ReadFileBytes(ContentFile(digest));
    EXPECT_EQ(static_cast<int64_t>(content.size()), size);
    EXPECT_EQ(Sha1Of(content), digest);
    return content;
  }
};

TEST_F(ReadWriteTest, ReadsComeFromTheLatestContent) {
  const std::wstring path = L"\\sync\\r.txt";
  MakeFile(path, "first version");
  // CREATE_ALWAYS cuts the file to nothing first; without that, the tail of "first version" would
  // remain behind "second".
  ASSERT_EQ(WriteAt(path, "second", 0, CREATE_ALWAYS), 0);

  Open open;
  ASSERT_EQ(Create(open, path, OPEN_EXISTING), 0);
  struct Case {
    LONGLONG offset;
    DWORD length;
    std::string expected;
  };
  // A read that crosses the end returns what is there: 100 bytes asked at offset 4 of 6 give the 2
  // bytes "nd". Reading at or beyond the end succeeds with 0 bytes.
  const std::vector<Case> cases = {{0, 6, "second"}, {2, 3, "con"}, {4, 100, "nd"}, {6, 10, ""},
                                   {1000, 10, ""}};
  for (const auto& c : cases) {
    char buffer[128] = {};
    // Starts at 99 so that the reads past the end have to set the count to 0 themselves.
    DWORD got = 99;
    EXPECT_EQ(SyncReadFile(path.c_str(), buffer, c.length, &got, c.offset, &open.info), 0);
    EXPECT_EQ(std::string(buffer, got), c.expected) << c.offset;
  }
  EXPECT_EQ(Finish(open, path), 0);
}

TEST_F(ReadWriteTest, PartialOverwriteKeepsTheRestOfTheFile) {
  const std::wstring path = L"\\sync\\p.txt";
  MakeFile(path, "0123456789");
  // Replaces the bytes at offsets 3 and 4. The other eight were not sent by this open and have to
  // come from the stored version.
  ASSERT_EQ(WriteAt(path, "AB", 3), 0);
  EXPECT_EQ(ServerContent(path), "012AB56789");
  // Past the end: the gap reads as zeros, the old bytes stay.
  ASSERT_EQ(WriteAt(path, "Z", 12), 0);
  // Ten old bytes, two zeros for offsets 10 and 11, and the Z at 12 make 13. The length is given
  // because a string built from the literal alone would stop at the first zero.
  EXPECT_EQ(ServerContent(path), std::string("012AB56789\0\0Z", 13));
}

TEST_F(ReadWriteTest, TruncatingOpensAndSetEndOfFileMakeANewVersion) {
  struct Case {
    const char* name;
    DWORD disposition;
    LONGLONG setEnd;  // -1: no set end of file
    std::string write;
    std::string expected;
  };
  // Opening with truncation counts as a change even when nothing is written (t1, t2). Setting the
  // end to 12 fills up with two zeros (t6). In t7 the cut to 2 leaves "01", which the write at
  // offset 0 replaces with "ab".
  const std::vector<Case> cases = {
      {"t1", TRUNCATE_EXISTING, -1, "", ""},
      {"t2", CREATE_ALWAYS, -1, "", ""},
      {"t3", CREATE_ALWAYS, -1, "xy", "xy"},
      {"t4", OPEN_EXISTING, 4, "", "0123"},
      {"t5", OPEN_EXISTING, 0, "", ""},
      {"t6", OPEN_EXISTING, 12, "", std::string("0123456789\0\0", 12)},
      {"t7", OPEN_ALWAYS, 2, "ab", "ab"},
  };
  for (const auto& c : cases) {
    // Takes exactly two characters, so each name in the table has to be two long.
    std::wstring path = L"\\sync\\" + std::wstring(c.name, c.name + 2);
    MakeFile(path, "0123456789");
    Open open;
    // Not compared with 0, because OPEN_ALWAYS on an existing file succeeds with 183.
    ASSERT_GE(Create(open, path, c.disposition), 0) << c.name;
    if (c.setEnd >= 0) {
      ASSERT_EQ(SyncSetEndOfFile(path.c_str(), c.setEnd, &open.info), 0) << c.name;
    }
    if (!c.write.empty()) {
      DWORD written = 0;
      ASSERT_EQ(SyncWriteFile(path.c_str(), c.write.data(), static_cast<DWORD>(c.write.size()), &written, 0, &open.info), 0);
    }
    ASSERT_EQ(Finish(open, path), 0) << c.name;
    EXPECT_EQ(ServerContent(path), c.expected) << c.name;
    EXPECT_EQ(ReadAll(path), c.expected) << c.name;
  }
}

// Files that others put into the temporary directory, under any name (the
// flattened path names of earlier versions included) or as links, are never
// read, written or stored.
TEST_F(ReadWriteTest, FilesPlantedInTheTemporaryDirectoryAreNeverPickedUp) {
  const std::wstring path = L"\\sync\\left.txt";
  MakeFile(path, "0123456789");
  const std::string planted = tempDir_ + "/lumenlumenlulala_sync_left.txt";
  const std::string victim = tempDir_ + "/../victim";
  ASSERT_TRUE(WriteFileBytes(victim, "victim"));
  // A drive that opened this name for its temporary data would follow the link and write into the
  // victim file outside the directory.
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_TRUE(WriteFileBytes(tempDir_ + "/garbage", "GARBAGE-FROM-A-FAILED-CLEANUP"));
  // Keeps old bytes, so the drive has to fill its temporary file from the store; the CREATE_ALWAYS
  // write below starts empty. Between them they cover both ways a temporary file begins.
  ASSERT_EQ(WriteAt(path, "ab", 0), 0);
  EXPECT_EQ(ServerContent(path), "ab23456789");
  ASSERT_EQ(WriteAt(path, "cd", 0, CREATE_ALWAYS), 0);
  EXPECT_EQ(ServerContent(path), "cd");
  EXPECT_EQ(nimbora_test::ReadFileBytes(victim), "victim");
  struct stat info;
  // lstat looks at the link itself, so this shows that the link was neither removed nor replaced
  // by a plain file.
  EXPECT_EQ(lstat(planted.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(ReadWriteTest, WriteToEndOfFileAppendsWhateverTheOffset) {
  const std::wstring path = L"\\sync\\log.txt";
  MakeFile(path, "line1\n");
  Open open;
  ASSERT_EQ(Create(open, path, OPEN_EXISTING), 0);
  open.info.WriteToEndOfFile = 1;
  DWORD written = 0;
  ASSERT_EQ(SyncWriteFile(path.c_str(), "line2\n", 6, &written, 0, &open.info), 0);
  // Offset 2 would land inside "line1" if it were used. With the flag set, each write goes to the
  // current end, the second one behind the bytes of the first.
  ASSERT_EQ(SyncWriteFile(path.c_str(), "line3\n", 6, &written, 2, &open.info), 0);
  ASSERT_EQ(Finish(open, path), 0);
  EXPECT_EQ(ServerContent(path), "line1\nline2\nline3\n");
}

TEST_F(ReadWriteTest, ReadThenWriteOnOneOpenSwitchesToTheTemporaryFile) {
  const std::wstring path = L"\\sync\\rw.txt";
  MakeFile(path, "abcdef");
  Open open;
  ASSERT_EQ(Create(open, path, OPEN_EXISTING), 0);
  char buffer[16];
  DWORD got = 0;
  ASSERT_EQ(SyncReadFile(path.c_str(), buffer, 3, &got, 0, &open.info), 0);
  EXPECT_EQ(std::string(buffer, got), "abc");
  DWORD written = 0;
  // The first write moves this open from the stored content to a temporary file. The old bytes
  // have to be carried over: a, then XY in place of bc, then def.
  ASSERT_EQ(SyncWriteFile(path.c_str(), "XY", 2, &written, 1, &open.info), 0);
  // Reads of the same open now see the written bytes.
  ASSERT_EQ(SyncReadFile(path.c_str(), buffer, 16, &got, 0, &open.info), 0);
  EXPECT_EQ(std::string(buffer, got), "aXYdef");
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_EQ(SyncGetFileInformation(path.c_str(), &info, &open.info), 0);
  // Still 6, since the two bytes replaced others and added none.
  EXPECT_EQ(info.nFileSizeLow, 6u);
  ASSERT_EQ(Finish(open, path), 0);
  EXPECT_EQ(ServerContent(path), "aXYdef");
}

TEST_F(ReadWriteTest, FileDeletedOrMovedOnTheServerReadsAsNotFound) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\d1"), 0);
  MakeFile(L"\\sync\\gone.txt", "x");
  MakeFile(L"\\sync\\moved.txt", "y");
  FileIds gone, moved;
  ASSERT_TRUE(LookupFileIds(L"\\sync\\gone.txt", &gone));
  ASSERT_TRUE(LookupFileIds(L"\\sync\\moved.txt", &moved));
  DirIds d1;
  ASSERT_TRUE(LookupDirIds(L"\\sync\\d1", &d1));
  // Another client changes the store behind the drive's back.
  ASSERT_EQ(req_del_file(gone), 0);
  FileIds movedIds;
  // The new ids go to movedIds alone; the cached entry keeps the ones from before the move.
  ASSERT_EQ(req_move_file(moved, d1, L"moved.txt", &movedIds), 0);

  for (const wchar_t* path : {L"\\sync\\gone.txt", L"\\sync\\moved.txt"}) {
    // Starts as success, so the -2 has to come from the read.
    int result = 0;
    ReadAll(path, &result);
    EXPECT_EQ(result, -2) << testing::PrintToString(std::wstring(path));
  }
}

TEST_F(ReadWriteTest, NoOpOperationsSucceed) {
  const std::wstring path = L"\\sync\\n.txt";
  MakeFile(path, "abc");
  Open open;
  ASSERT_EQ(Create(open, path, OPEN_EXISTING), 0);
  EXPECT_EQ(SyncFlushFileBuffers(path.c_str(), &open.info), 0);
  // A megabyte of allocation must not change the size of the file, as the content check at the end
  // shows.
  EXPECT_EQ(SyncSetAllocationSize(path.c_str(), 1 << 20, &open.info), 0);
  EXPECT_EQ(SyncLockFile(path.c_str(), 0, 10, &open.info), 0);
  EXPECT_EQ(SyncUnlockFile(path.c_str(), 0, 10, &open.info), 0);
  EXPECT_EQ(SyncSetFileAttributes(path.c_str(), FILE_ATTRIBUTE_READONLY, &open.info), 0);
  EXPECT_EQ(SyncSetFileTime(path.c_str(), nullptr, nullptr, nullptr, &open.info), 0);
  // A null descriptor of length 0 is accepted, as are the null times above.
  EXPECT_EQ(SyncSetFileSecurity(path.c_str(), nullptr, nullptr, 0, &open.info), 0);
  EXPECT_EQ(Finish(open, path), 0);
  // Still the three bytes from MakeFile: none of these calls altered the content.
  EXPECT_EQ(ServerContent(path), "abc");
}

}  // namespace
}  // namespace drive_test
