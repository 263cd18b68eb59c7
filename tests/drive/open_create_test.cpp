// Open, create and close against the real version server: the creation
// dispositions, new files registered empty, and what cleanup registers.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "tests/drive/drive_fixture.h"
#include "tests/support/temp_dir.h"

namespace drive_test {
namespace {

using nimbora_test::ReadFileBytes;
using nimbora_test::WriteFileBytes;

// Any stat failure counts as absent, not just a missing name, so a true result is the stronger
// evidence of the two.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class OpenCreateTest : public DriveTest {};

// The rows share one server state and run in order. No row adds an entry, because each creating
// disposition used here either is refused or meets an entry that already exists. A new row that
// really creates something would change what the later rows see.
TEST_F(OpenCreateTest, DispositionsDecideByProtectionThenKind) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\dir"), 0);
  ASSERT_EQ(MakeDirectory(L"\\oneway\\Drop"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\file.txt"), 0);

  struct Case {
    const wchar_t* path;
    DWORD disposition;
    // Errors are negated Win32 codes, so the sign matters. CREATE_NEW on file.txt gives -183, a
    // refusal, while OPEN_ALWAYS on the same file gives +183, a successful open which reports that
    // the file was already there.
    int expected;
    // Checked for refused opens too: \sync with disposition 0 fails with -87 and must still be
    // flagged as a directory.
    UCHAR isDirectory;
  };
  const std::vector<Case> cases = {
      // Protected paths: the root's children and the one-way roots.
      {L"\\sync", CREATE_NEW, -5, 1},
      {L"\\sync", CREATE_ALWAYS, -5, 1},
      {L"\\sync", OPEN_ALWAYS, -5, 1},
      {L"\\SYNC", OPEN_EXISTING, 0, 1},
      {L"\\oneway", TRUNCATE_EXISTING, 0, 1},
      {L"\\newfile", CREATE_NEW, -5, 0},
      {L"\\newfile", OPEN_EXISTING, -2, 0},
      {L"\\oneway\\Drop", CREATE_ALWAYS, -5, 1},
      {L"\\oneway\\Drop", OPEN_EXISTING, 0, 1},
      {L"\\oneway\\nothere", OPEN_ALWAYS, -5, 0},
      {L"\\", OPEN_EXISTING, 0, 1},
      // A known directory.
      {L"\\sync\\dir", CREATE_NEW, -183, 1},
      {L"\\sync\\DIR", CREATE_ALWAYS, 0, 1},
      {L"\\sync\\dir", OPEN_EXISTING, 0, 1},
      {L"\\sync\\dir", OPEN_ALWAYS, 0, 1},
      {L"\\sync\\dir", TRUNCATE_EXISTING, 0, 1},
      // A known file.
      {L"\\sync\\file.txt", CREATE_NEW, -183, 0},
      {L"\\sync\\file.txt", OPEN_ALWAYS, 183, 0},
      {L"\\sync\\FILE.TXT", OPEN_EXISTING, 0, 0},
      // Neither.
      {L"\\sync\\none.txt", OPEN_EXISTING, -2, 0},
      {L"\\sync\\none.txt", TRUNCATE_EXISTING, -2, 0},
      // Outside 1 to 5, whatever the path.
      {L"\\sync", 0, -87, 1},
      {L"\\sync\\file.txt", 6, -87, 0},
      {L"\\sync\\none.txt", 99, -87, 0},
  };
  for (const auto& c : cases) {
    // A fresh Open per row starts with IsDirectory at zero, so a 1 can only have been set by this
    // row's Create. Finish runs after refused opens as well, and its result is not checked.
    Open open;
    EXPECT_EQ(Create(open, c.path, c.disposition), c.expected)
        << testing::PrintToString(std::wstring(c.path)) << " disposition " << c.disposition;
    EXPECT_EQ(open.info.IsDirectory, c.isDirectory) << testing::PrintToString(std::wstring(c.path));
    Finish(open, c.path);
  }
  // Nothing of the refused or failed opens reached the server.
  comm_web2vs::FileStruct file;
  EXPECT_FALSE(ServerFile(DirIds{0, 0}, "none.txt", &file));
}

TEST_F(OpenCreateTest, CreatingDispositionsRegisterAnEmptyFile) {
  const std::string emptyDigest = Sha1Of("");
  int n = 0;
  for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
    // Each disposition gets an unused name (new0.txt, new1.txt, new2.txt). With a repeated name
    // CREATE_NEW would be refused and OPEN_ALWAYS would return 183 instead of 0.
    std::string name = "new" + std::to_string(n++) + ".txt";
    // Widening char by char is correct only because these names are plain ASCII.
    std::wstring path = L"\\sync\\" + std::wstring(name.begin(), name.end());
    Open open;
    ASSERT_EQ(Create(open, path, disposition), 0) << disposition;
    EXPECT_EQ(open.info.IsDirectory, 0);
    EXPECT_EQ(Finish(open, path), 0);

    comm_web2vs::FileStruct file;
    ASSERT_TRUE(ServerFile(DirIds{0, 0}, name, &file)) << name;
    EXPECT_EQ(file.size(), 0);
    EXPECT_EQ(file.pdir_id(), 0);
    EXPECT_EQ(file.hash(), emptyDigest);
    FileIds cached;
    // The drive's cached id has to agree with the server's own record, since later operations on
    // the path start from the cache.
    ASSERT_TRUE(LookupFileIds(path.c_str(), &cached));
    EXPECT_EQ(cached.file_id, file.file_id());
    EXPECT_EQ(ReadAll(path), "");
  }
  // The empty content exists once, under its lower-case name.
  EXPECT_TRUE(Exists(ContentFile(emptyDigest)));
  EXPECT_EQ(ReadFileBytes(ContentFile(emptyDigest)), "");
}

TEST_F(OpenCreateTest, NameCheckRefusesBeforeAnythingIsSent) {
  struct Case {
    std::wstring path;
    int expected;
  };
  const std::vector<Case> cases = {
      {L"\\sync\\what?.txt", -123},
      {L"\\sync\\a:b", -123},
      {L"\\sync\\" + std::wstring(256, L'n'), -206},
  };
  for (const auto& c : cases) {
    Open open;
    EXPECT_EQ(Create(open, c.path, CREATE_NEW), c.expected);
    Finish(open, c.path);
  }
  // This count has to come before the longest-name create below, which does add a file to the same
  // directory.
  EXPECT_EQ(ServerListing(DirIds{0, 0}).subfiles_size(), 0);
  // The longest name passes.
  EXPECT_EQ(CreateNew(L"\\sync\\" + std::wstring(255, L'n')), 0);
}

// The drive never removes a content file: another client may have
// registered the same bytes in the meantime (content lifetime is the server's).
TEST_F(OpenCreateTest, UnknownParentGivesMinus3AndRemovesNoContent) {
  const std::string emptyContent = ContentFile(Sha1Of(""));
  // The parent is found missing only after the empty content has been placed, so the create fails
  // with -3 yet leaves the content file behind.
  EXPECT_EQ(CreateNew(L"\\sync\\nodir\\f.txt"), -3);
  EXPECT_TRUE(Exists(emptyContent)) << "placed by the failed create and kept";
  // Now a registered file depends on the empty content. If the second failing create tidied up
  // after itself, placed.txt would lose its bytes.
  ASSERT_EQ(CreateNew(L"\\sync\\placed.txt"), 0);
  EXPECT_EQ(CreateNew(L"\\sync\\nodir\\g.txt"), -3);
  EXPECT_TRUE(Exists(emptyContent));
}

TEST_F(OpenCreateTest, WriteBecomesANewVersionWithSizeAndDigest) {
  const std::wstring path = L"\\sync\\a.txt";
  ASSERT_EQ(CreateNew(path), 0);
  // The ids are taken before and after the write because a write must add a version to the same
  // file, not replace the file with a new one.
  FileIds before;
  ASSERT_TRUE(LookupFileIds(path.c_str(), &before));

  const std::string bytes = "hello, drive";
  ASSERT_EQ(WriteAt(path, bytes, 0), 0);

  FileIds after;
  ASSERT_TRUE(LookupFileIds(path.c_str(), &after));
  EXPECT_EQ(after.file_id, before.file_id);
  // Starts at a value no file can have, so a size that was never filled in cannot pass.
  int64_t size = -1;
  std::string digest;
  ASSERT_TRUE(LatestVersion(after, &size, &digest));
  EXPECT_EQ(size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(digest, Sha1Of(bytes));
  EXPECT_EQ(ReadFileBytes(ContentFile(digest)), bytes);
  EXPECT_TRUE(TemporaryFiles().empty()) << "moved into the store";
  EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(OpenCreateTest, SameBytesInTwoFilesShareOneContentFile) {
  const std::string bytes = "shared content";
  ASSERT_EQ(CreateNew(L"\\sync\\one"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\two"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\one", bytes, 0), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\two", bytes, 0), 0);
  EXPECT_TRUE(TemporaryFiles().empty()) << "dropped: the content was stored";
  // Each path is looked up separately: sharing the stored bytes must still leave both files with a
  // latest version of their own.
  for (const wchar_t* path : {L"\\sync\\one", L"\\sync\\two"}) {
    FileIds ids;
    ASSERT_TRUE(LookupFileIds(path, &ids));
    int64_t size = 0;
    std::string digest;
    ASSERT_TRUE(LatestVersion(ids, &size, &digest));
    EXPECT_EQ(digest, Sha1Of(bytes));
  }
}

TEST_F(OpenCreateTest, MissingFinishDirectoryFailsCleanupAndKeepsTheTemporaryFile) {
  const std::wstring path = L"\\sync\\a.txt";
  ASSERT_EQ(CreateNew(path), 0);
  // Removed only after the create, which itself needs the directory to place the empty content.
  ASSERT_TRUE(nimbora_test::RemoveTree(finish_));
  // WriteAt returns the first failing step's result, so -3 alone does not show which step failed.
  // The leftover temporary file holding all of "data" shows that the write itself went through.
  EXPECT_EQ(WriteAt(path, "data", 0, CREATE_ALWAYS), -3);
  std::vector<std::string> kept = TemporaryFiles();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFileBytes(kept[0]), "data");
}

TEST_F(OpenCreateTest, AnOpenThatOnlyReadsRegistersNothing) {
  const std::wstring path = L"\\sync\\r.txt";
  ASSERT_EQ(CreateNew(path), 0);
  ASSERT_EQ(WriteAt(path, "content", 0), 0);
  FileIds ids;
  ASSERT_TRUE(LookupFileIds(path.c_str(), &ids));
  // Versions are compared as counts before and after the read, so the test does not depend on how
  // many the create and the write left.
  comm_web2vs::ReplyFileAllVersion before;
  ASSERT_EQ(req_file_versions(ids, &before), 0);

  EXPECT_EQ(ReadAll(path), "content");
  comm_web2vs::ReplyFileAllVersion after;
  ASSERT_EQ(req_file_versions(ids, &after), 0);
  EXPECT_EQ(after.versions_size(), before.versions_size());
}

TEST_F(OpenCreateTest, CleanupWhileAnotherOpenWritesKeepsEveryContentFileTrueToItsName) {
  const std::wstring path = L"\\sync\\shared.txt";
  ASSERT_EQ(CreateNew(path), 0);
  ASSERT_EQ(WriteAt(path, "0123456789", 0), 0);

  Open a;
  Open b;
  ASSERT_EQ(Create(a, path, OPEN_EXISTING), 0);
  ASSERT_EQ(Create(b, path, OPEN_EXISTING), 0);
  // Writes through an open the caller keeps. WriteAt would not do here, as it opens and cleans up
  // by itself and the two opens could never overlap.
  auto write = [&](Open& open, const std::string& bytes, LONGLONG offset) {
    DWORD written = 0;
    EXPECT_EQ(SyncWriteFile(path.c_str(), bytes.data(), static_cast<DWORD>(bytes.size()),
                            &written, offset, &open.info),
              0);
    EXPECT_EQ(written, bytes.size());
  };
  write(a, "AAA", 0);
  write(b, "BB", 3);
  // A's cleanup stores "AAABB56789", B's two bytes included, while B is still open. If the stored
  // file were the very one B goes on writing to, the next writes would change bytes already filed
  // under their digest.
  EXPECT_EQ(Finish(a, path), 0);
  // B still writes after A's close stored a version.
  write(b, "ZZZZ", 6);
  write(b, "!", 10);
  EXPECT_EQ(Finish(b, path), 0);

  int contentFiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(finish_)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // Content files are named by the 40 hex digits of their SHA-1; anything else in the tree is
    // skipped.
    if (name.size() != 40) continue;
    ++contentFiles;
    EXPECT_EQ(HexOf(Sha1Of(ReadFileBytes(entry.path().string()))), name)
        << "content file changed after it was named: " << entry.path();
  }
  // Four different contents were stored: the empty file, "0123456789", "AAABB56789" and the final
  // bytes.
  EXPECT_GE(contentFiles, 4);

  // Both opens wrote one file, as two descriptors of a local file would.
  const std::string finalBytes = "AAABB5ZZZZ!";
  FileIds ids;
  ASSERT_TRUE(LookupFileIds(path.c_str(), &ids));
  int64_t size = -1;
  std::string digest;
  ASSERT_TRUE(LatestVersion(ids, &size, &digest));
  EXPECT_EQ(size, static_cast<int64_t>(finalBytes.size()));
  EXPECT_EQ(digest, Sha1Of(finalBytes));
  EXPECT_EQ(ReadFileBytes(ContentFile(digest)), finalBytes);
  EXPECT_EQ(ReadAll(path), finalBytes);
}

}  // namespace
}  // namespace drive_test
