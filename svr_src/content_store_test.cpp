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
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ContentStoreTest : public testing::Test {
 protected:
  void SetUp() override {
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
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::wstring Wide(const std::string& text) { return Utf8ToWideString(text.c_str()); }

  std::string root_, finish_, temp_;
};

TEST_F(ContentStoreTest, PathsFollowTheLayoutAndRefuseOverlongResults) {
  uint8_t digest[kSha1DigestSize];
  for (int i = 0; i < kSha1DigestSize; ++i) digest[i] = static_cast<uint8_t>(0x3F + i * 7);
  std::wstring path;
  ASSERT_TRUE(ContentPath(digest, &path));
  EXPECT_EQ(path, Wide(finish_) + L"/3f/46/4d/3f464d545b626970777e858c939aa1a8afb6bdc4");

  ASSERT_TRUE(TempPath(L"\\sync\\docs\\a.txt", &path));
  EXPECT_EQ(path, Wide(temp_) + L"/lumenlumenlulala_sync_docs_a.txt");

  // Exactly 259 characters pass; one more is refused, never cut short.
  std::wstring drivePath = L"\\" + std::wstring(259 - temp_.size() - 17 - 1, L'x');
  EXPECT_TRUE(TempPath(drivePath.c_str(), &path));
  EXPECT_EQ(path.size(), 259u);
  path = L"unchanged";
  EXPECT_FALSE(TempPath((drivePath + L"x").c_str(), &path));
  EXPECT_EQ(path, L"unchanged");

  g_settings.FinishDirectory = std::wstring(210, L'f');
  EXPECT_FALSE(ContentPath(digest, &path));
}

TEST_F(ContentStoreTest, RelativePathsFromTheServerAreCheckedAndLowerCased) {
  const std::wstring digits = L"3fa29c0000000000000000000000000000000000";
  struct Case {
    std::wstring relative;
    bool accepted;
  };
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

TEST_F(ContentStoreTest, MoveIntoFinishKeepsTheFirstCopyOfAContent) {
  const std::string content = finish_ + "/ab/cd/ef/abcdef";
  const std::string first = temp_ + "/first";
  const std::string second = temp_ + "/second";
  Write(first, "bytes");
  Write(second, "bytes");
  bool placed = false;
  ASSERT_EQ(MoveIntoFinish(Wide(first), Wide(content), &placed), 0);
  EXPECT_TRUE(placed);
  EXPECT_EQ(Read(content), "bytes");
  EXPECT_NE(access(first.c_str(), F_OK), 0);

  ASSERT_EQ(MoveIntoFinish(Wide(second), Wide(content), &placed), 0);
  EXPECT_FALSE(placed);
  EXPECT_NE(access(second.c_str(), F_OK), 0) << "the duplicate is dropped";

  // Without the finish directory nothing moves and the temporary file stays.
  const std::string third = temp_ + "/third";
  Write(third, "other");
  ASSERT_EQ(system(("rm -rf '" + finish_ + "'").c_str()), 0);
  EXPECT_EQ(MoveIntoFinish(Wide(third), Wide(content), &placed), -3);
  EXPECT_EQ(Read(third), "other");
}

TEST_F(ContentStoreTest, SizeAndHashRewindFirst) {
  const std::string path = temp_ + "/data";
  Write(path, "");
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(handle));
  int64_t size = -1;
  uint8_t digest[kSha1DigestSize];
  ASSERT_EQ(l_GetFileSizeAHash(handle, &size, digest), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(ContentRelativePath(digest), L"/da/39/a3/da39a3ee5e6b4b0d3255bfef95601890afd80709");

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, "abc", 3, &written));  // the pointer is now at the end
  ASSERT_EQ(l_GetFileSizeAHash(handle, &size, digest), 0);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(ContentRelativePath(digest), L"/a9/99/3e/a9993e364706816aba3e25717850c26c9cd0d89d");
  CloseHandle(handle);

  EXPECT_EQ(l_GetFileSizeAHash(INVALID_HANDLE_VALUE, &size, digest), -1);
  EXPECT_EQ(size, 0);
}

}  // namespace
