/*
 * These tests run the content store against real directories: the fixture makes a fresh root
 * holding a finish and a temporary directory, and points the process-wide g_settings at them.
 * Temporary files come from CreatePrivateTempFile, go through PlaceContent, and are then checked
 * with plain stat and stream reads, so the store's own code does not vouch for its results. As the
 * temporary directory changes with each test, the store has to make a new private directory each
 * time.
 */
#include "svr_src/content_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/textcodec.h"
#include "svr_src/drive_globals.h"

namespace {

std::string Read(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so comparing with non-empty bytes also
  // proves that the file exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void Write(const std::string& path, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the caller looks at it.
  std::ofstream(path, std::ios::binary) << bytes;
}

class ContentStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/nimbora-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    finish_ = root_ + "/finish";
    temp_ = root_ + "/tmp";
    ASSERT_EQ(mkdir(finish_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(temp_.c_str(), 0755), 0);
    g_settings.FinishDirectory = Utf8ToWideString(finish_.c_str());
    g_settings.TempDirectory = Utf8ToWideString(temp_.c_str());
  }
  void TearDown() override {
    // The tree may hold read-only content files; removing them needs write permission on their
    // directories, not on the files.
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::wstring Wide(const std::string& text) { return Utf8ToWideString(text.c_str()); }

  std::string root_, finish_, temp_;
};

TEST_F(ContentStoreTest, PathsFollowTheLayoutAndRefuseOverlongResults) {
  uint8_t digest[kSha1DigestSize];
  // The bytes climb by 7 from 0x3F without wrapping: 3f, 46, 4d, up to 0x3F + 19 * 7 = 0xc4.
  for (int i = 0; i < kSha1DigestSize; ++i) digest[i] = static_cast<uint8_t>(0x3F + i * 7);
  std::wstring path;
  ASSERT_TRUE(ContentPath(digest, &path));
  EXPECT_EQ(path, Wide(finish_) + L"/3f/46/4d/3f464d545b626970777e858c939aa1a8afb6bdc4");

  // The relative path adds 50 characters (10 for the directories, 40 digits), so 210 + 50 = 260 is
  // just one past the limit of 259.
  g_settings.FinishDirectory = std::wstring(210, L'f');
  EXPECT_FALSE(ContentPath(digest, &path));
}

TEST_F(ContentStoreTest, RelativePathsFromTheServerAreCheckedAndLowerCased) {
  const std::wstring digits = L"3fa29c0000000000000000000000000000000000";
  struct Case {
    std::wstring relative;
    bool accepted;
  };
  // The refused cases each break one rule: 39 digits instead of 40, directory names that are not
  // digits though two characters long, no leading separator, and no text at all.
  const std::vector<Case> cases = {
      {L"\\3f\\a2\\9c\\" + digits, true},
      {L"/3f/a2/9c/" + digits, true},
      {L"\\3F\\A2\\9C\\3FA29C0000000000000000000000000000000000", true},
      {L"\\3f\\a2\\9c\\" + digits.substr(1), false},
      {L"\\..\\..\\..\\" + digits, false},
      {L"x3f\\a2\\9c\\" + digits, false},
      {L"", false},
  };
  for (const auto& c : cases) {
    std::wstring path;
    EXPECT_EQ(ContentPathFromHex(c.relative, &path), c.accepted)
        << testing::PrintToString(c.relative);
    if (c.accepted) {
      EXPECT_EQ(path, Wide(finish_) + L"/3f/a2/9c/" + digits);
    }
  }
}

// Temporary files are the drive's alone: made exclusively, mode 0600, in a
// 0700 directory of its own with a name nobody can plant in advance.
TEST_F(ContentStoreTest, TemporaryFilesArePrivateAndNeverFollowALink) {
  HANDLE first = nullptr;
  HANDLE second = nullptr;
  std::wstring firstPath, secondPath;
  // Both calls pass the same number and label, so the names can differ only through something the
  // store adds itself.
  ASSERT_EQ(CreatePrivateTempFile(7, L"a.txt", &first, &firstPath), 0);
  ASSERT_EQ(CreatePrivateTempFile(7, L"a.txt", &second, &secondPath), 0);
  EXPECT_NE(firstPath, secondPath);
  std::string local = WideToUtf8String(firstPath.c_str());
  std::string directory = local.substr(0, local.rfind('/'));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(directory.rfind(temp_ + "/", 0), 0u) << directory;
  struct stat info;
  // lstat describes the name itself, so a link in place of the directory would not pass for its
  // target.
  ASSERT_EQ(lstat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(local.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(local.find("a.txt"), std::string::npos) << "the name stays readable";
  CloseHandle(first);
  CloseHandle(second);

  // A content file planted as a link is never opened through it.
  const std::string target = root_ + "/secret";
  Write(target, "secret");
  const std::string planted = finish_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
  // The target exists and is readable, so it is the link that makes this open fail.
  HANDLE handle = CreateFileW(Wide(planted).c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT);
  EXPECT_FALSE(IsUsableHandle(handle));
}

TEST_F(ContentStoreTest, PlaceContentKeepsTheFirstCopyAndDeletesNothing) {
  // The name is not the digest of the bytes written below: PlaceContent works with the path it is
  // given.
  const std::string content = finish_ + "/ab/cd/ef/abcdef";
  auto makeTemp = [&](const std::string& bytes, HANDLE* handle, std::wstring* path) {
    ASSERT_EQ(CreatePrivateTempFile(1, L"f", handle, path), 0);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(*handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put));
  };
  HANDLE first, second, third;
  std::wstring firstPath, secondPath, thirdPath;
  makeTemp("bytes", &first, &firstPath);
  bool moved = false;
  // None of the digest directories exist yet, so this call has to make them as well.
  ASSERT_EQ(PlaceContent(first, firstPath, Wide(content), &moved), 0);
  EXPECT_TRUE(moved);
  EXPECT_EQ(Read(content), "bytes");
  struct stat info;
  ASSERT_EQ(stat(content.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u) << "a content file is never written again";

  makeTemp("bytes", &second, &secondPath);
  struct stat before;
  ASSERT_EQ(stat(content.c_str(), &before), 0);
  ASSERT_EQ(PlaceContent(second, secondPath, Wide(content), &moved), 0);
  EXPECT_FALSE(moved);
  struct stat after;
  ASSERT_EQ(stat(content.c_str(), &after), 0);
  // Seconds decide first and nanoseconds only break a tie: 11 s 5 ns is later than 10 s 900 ns
  // although its nanoseconds are fewer.
  EXPECT_TRUE(after.st_ctim.tv_sec > before.st_ctim.tv_sec ||
              (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec > before.st_ctim.tv_nsec))
      << "the stored copy counts as young again";
  EXPECT_EQ(Read(WideToUtf8String(secondPath.c_str())), "bytes") << "the duplicate stays the caller's";

  // A digest directory that cannot be made for another reason than a missing
  // path (here a link that loops; a read-only file system refuses it too) is
  // a general failure, EIO for the program; without the finish directory,
  // the path is missing. Nothing moves either way and the temporary file
  // stays.
  makeTemp("other", &third, &thirdPath);
  const std::string otherContent = finish_ + "/0f/cd/ef/0fcdef";
  // The relative target is resolved inside the finish directory, so the link names itself.
  ASSERT_EQ(symlink("0f", (finish_ + "/0f").c_str()), 0);
  EXPECT_EQ(PlaceContent(third, thirdPath, Wide(otherContent), &moved), -1);
  ASSERT_EQ(system(("rm -rf '" + finish_ + "'").c_str()), 0);
  EXPECT_EQ(PlaceContent(third, thirdPath, Wide(content), &moved), -3);
  EXPECT_EQ(Read(WideToUtf8String(thirdPath.c_str())), "other");
  // The first handle still needs closing although its file was moved into the store.
  for (HANDLE h : {first, second, third}) CloseHandle(h);
}

TEST_F(ContentStoreTest, PlaceContentReplacesADamagedCopy) {
  const std::string content = finish_ + "/ab/cd/ef/abcdef";
  // Against the 5 good bytes, one copy is too short (3) and one too long (14); the longer begins
  // with the right bytes, so its size gives it away.
  for (const std::string damaged : {"byt", "bytes and more"}) {
    // The second round finds the directories and the file placed by the first, hence -p and the
    // unlink before a new damaged copy is written.
    ASSERT_EQ(system(("mkdir -p '" + finish_ + "/ab/cd/ef'").c_str()), 0);
    ::unlink(content.c_str());
    Write(content, damaged);
    ASSERT_EQ(chmod(content.c_str(), 0444), 0);
    HANDLE temp;
    std::wstring tempPath;
    ASSERT_EQ(CreatePrivateTempFile(1, L"f", &temp, &tempPath), 0);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(temp, "bytes", 5, &put));
    bool moved = false;
    ASSERT_EQ(PlaceContent(temp, tempPath, Wide(content), &moved), 0) << damaged;
    EXPECT_TRUE(moved) << damaged;
    EXPECT_EQ(Read(content), "bytes") << damaged;
    CloseHandle(temp);
  }
}

TEST_F(ContentStoreTest, SizeAndHashRewindFirst) {
  const std::string path = temp_ + "/data";
  Write(path, "");
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(handle));
  // Starting at -1 shows that the 0 expected below was stored by the call.
  int64_t size = -1;
  uint8_t digest[kSha1DigestSize];
  ASSERT_EQ(l_GetFileSizeAHash(handle, &size, digest), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(ContentRelativePath(digest), L"/da/39/a3/da39a3ee5e6b4b0d3255bfef95601890afd80709");

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, "abc", 3, &written));  // the pointer is now at the end
  // Hashing from the current position would find no bytes left and give the empty file's digest
  // again.
  ASSERT_EQ(l_GetFileSizeAHash(handle, &size, digest), 0);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(ContentRelativePath(digest), L"/a9/99/3e/a9993e364706816aba3e25717850c26c9cd0d89d");
  CloseHandle(handle);

  // size still holds 3 from the call before, so the 0 shows that a failed call resets it.
  EXPECT_EQ(l_GetFileSizeAHash(INVALID_HANDLE_VALUE, &size, digest), -1);
  EXPECT_EQ(size, 0);
}

}  // namespace
