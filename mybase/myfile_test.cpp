// SplitPath, MakePath and ReadRegistryValue against real directories and the
// registry stand-in in a temporary folder.
#include "mybase/myfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/textcodec.h"

namespace fs = std::filesystem;

namespace {

// One split and what it must give. A length of 0 leaves the path whole, any other value cuts it at
// that position before the search for the backslash.
struct SplitCase {
  const wchar_t* path;
  size_t length;
  const wchar_t* dir;
  const wchar_t* name;
};

TEST(SplitPath, SplitsAtTheLastBackslash) {
  // The row with length 4 keeps only the text up to "\a\b", so its last backslash is at index 2
  // and the split gives "\a" and "b", not "\a\b" and "c.txt".
  const SplitCase cases[] = {
      {L"\\report.txt", 0, L"", L"report.txt"},
      {L"\\a\\b\\c.txt", 0, L"\\a\\b", L"c.txt"},
      {L"plain", 0, L"", L"plain"},
      {L"\\a\\b\\c.txt", 4, L"\\a", L"b"},  // only the first 4 characters count
      {L"\\a\\", 0, L"\\a", L""},
      {L"", 0, L"", L""},
      {L"\\a", 40, L"", L"a"},  // a length past the end leaves the text whole
  };
  for (const SplitCase& c : cases) {
    wchar_t buffer[64];
    // SplitPath writes into its argument, and a string literal must not be modified, so each case
    // works on a copy.
    std::wcscpy(buffer, c.path);
    wchar_t* dir = nullptr;
    wchar_t* name = nullptr;
    SplitPath(buffer, c.length, &dir, &name);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(dir, c.dir) << c.path << " length " << c.length;
    EXPECT_STREQ(name, c.name) << c.path << " length " << c.length;
    // STREQ alone would also accept a pointer to some other equal text. The range check ties both
    // results to the caller's buffer, whose lifetime they share.
    EXPECT_TRUE(dir >= buffer && dir < buffer + 64);  // both point into the path
    EXPECT_TRUE(name >= buffer && name < buffer + 64);
  }
}

// Gives each test a fresh directory of its own, so nothing made by one test can count as already
// existing in the next.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbora-myfile-XXXXXX";
    // mkdtemp replaces the six X characters in the array itself, so pattern holds the real
    // directory name only after this call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Joins without adding a separator, so relative has to start with '/'. The size of the result
  // also serves the tests as an index into longer paths with the same prefix.
  std::wstring Wide(const std::string& relative) const {
    return Utf8ToWideString((root_ + relative).c_str());
  }
  std::string root_;
};

using MakePathTest = TempDir;

TEST_F(MakePathTest, CreatesOnlyTheLevelsAfterStart) {
  // The content-store call: start past the existing directory, three levels.
  fs::create_directory(root_ + "/finish");
  const std::wstring finish = Wide("/finish");
  const std::wstring content = finish + L"/3f/a2/9c/3fa29c0000";
  // The index finish.size() is the '/' before "3f", so the start at +2 lies past that separator
  // and /finish itself is not among the levels to make. The nine characters of "/3f/a2/9c" end the
  // length there, which leaves the file name out.
  EXPECT_TRUE(MakePath(content.c_str(), finish.size() + 2, finish.size() + 9));
  EXPECT_TRUE(fs::is_directory(root_ + "/finish/3f/a2/9c"));
  EXPECT_FALSE(fs::exists(root_ + "/finish/3f/a2/9c/3fa29c0000"));
  // Everything present: true, nothing changes.
  EXPECT_TRUE(MakePath(content.c_str(), finish.size() + 2, finish.size() + 9));
}

TEST_F(MakePathTest, LevelsBeforeStartAreNotCreated) {
  const std::wstring path = Wide("/missing/a/b");
  // The start lies just behind the slash after "missing", so the first level tried is /missing/a.
  // Its parent does not exist, and the creation fails.
  const size_t start = Wide("/missing/").size();
  EXPECT_FALSE(MakePath(path.c_str(), start, 0));
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

TEST_F(MakePathTest, StartPastLastSeparatorCreatesTheWholeCopyOnly) {
  const std::wstring path = Wide("/one");
  // With start at the end of the text there is no separator left to stop at, so the only directory
  // made is the one named by the whole path.
  EXPECT_TRUE(MakePath(path.c_str(), path.size(), 0));
  EXPECT_TRUE(fs::is_directory(root_ + "/one"));
}

TEST_F(MakePathTest, FileAsLastElementCountsAsExistingButNotAsInnerOne) {
  // The temporary stream creates the file, writes one byte and closes it at the end of the
  // statement, so the file is complete before MakePath looks at it.
  std::ofstream(root_ + "/file").put('x');
  const std::wstring last = Wide("/file");
  EXPECT_TRUE(MakePath(last.c_str(), Wide("/").size(), 0));
  const std::wstring inner = Wide("/file/below");
  // The file passes as an existing level, but nothing can be created beneath it, so the next level
  // fails.
  EXPECT_FALSE(MakePath(inner.c_str(), Wide("/").size(), 0));
}

TEST_F(MakePathTest, OverlongCopyCreatesNothing) {
  std::wstring path = Wide("/top/");
  // The root has 26 characters and "/top/" 5, so 229 are added. That stays below the usual limit
  // of 255 for one name, which leaves the total length as the reason for the refusal.
  path += std::wstring(kMaxPathChars - path.size(), L'x');  // exactly 260 characters
  ASSERT_EQ(path.size(), kMaxPathChars);
  EXPECT_FALSE(MakePath(path.c_str(), Wide("/").size(), 0));
  // /top would be the first level made, so its absence shows that the length is checked before
  // anything is created.
  EXPECT_FALSE(fs::exists(root_ + "/top"));
  // The same path cut by length to 259 characters is fine.
  EXPECT_TRUE(MakePath(path.c_str(), Wide("/").size(), kMaxPathChars - 1));
  EXPECT_TRUE(fs::is_directory(root_ + "/top"));
}

TEST_F(MakePathTest, StopsAtTheFirstFailureKeepingWhatWasMade) {
  std::ofstream(root_ + "/file").put('x');
  // The levels in order are made (created), made/.. (exists), made/../file (exists as a file) and
  // made/../file/x, which fails. "later" is not reached.
  const std::wstring path = Wide("/made/../file/x/later");
  EXPECT_FALSE(MakePath(path.c_str(), Wide("/").size(), 0));
  EXPECT_TRUE(fs::is_directory(root_ + "/made"));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/file"));
}

class RegistryTest : public TempDir {
 protected:
  // The base class must run first, because root_ is both the registry root and the parent of the
  // key directory.
  void SetUp() override {
    TempDir::SetUp();
    setenv("NIMBORA_REGISTRY_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft");
  }
  // The variable belongs to the whole process, so it is removed before the folder it points to
  // disappears.
  void TearDown() override {
    unsetenv("NIMBORA_REGISTRY_ROOT");
    TempDir::TearDown();
  }
  // A key is a directory and a value is a file in it, holding the raw data bytes without any type.
  void WriteValue(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/" + name, std::ios::binary)
        << bytes;
  }
};

// The literal is split before "1" and "2" because "\01" would be read as one octal escape. The
// explicit count of 10 (five units of two bytes) keeps the embedded zeros, at which a plain C
// string would end.
TEST_F(RegistryTest, ReadsStringValueStoredAsUtf16) {
  // "AB12" as REG_SZ: UTF-16LE units and a zero unit.
  WriteValue("NimboraUID", std::string("A\0B\0" "1\0" "2\0\0\0", 10));
  unsigned char data[64] = {};
  uint32_t size = sizeof data;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft", L"NimboraUID", data,
                              &size),
            0u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("A\0B\0" "1\0" "2\0\0\0", 10));
}

TEST_F(RegistryTest, MissingValueOrKeyGivesFileNotFound) {
  unsigned char data[16];
  uint32_t size = sizeof data;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft", L"NoSuchValue", data,
                              &size),
            2u);
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoSuchKey", L"NimboraUID", data,
                              &size),
            2u);
  // A subkey is not a value.
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Microsoft", data, &size), 2u);
  // Names that would step out of the key are no names.
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\..\\..", L"x", data, &size), 2u);
}

TEST_F(RegistryTest, ValueLargerThanBufferGivesMoreDataAndTheNeededSize) {
  WriteValue("Big", std::string(100, 'z'));
  unsigned char data[64];
  std::memset(data, 0, sizeof data);
  uint32_t size = sizeof data;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft", L"Big", data, &size),
            234u);
  // On error 234 the size comes back as the bytes needed, here 100, so a caller can allocate that
  // much and ask again.
  EXPECT_EQ(size, 100u);
  // Exactly fitting is fine.
  WriteValue("Exact", std::string(64, 'e'));
  // The failed call left 100 in size, which would claim more room than the 64 bytes of data, so
  // the capacity is set again.
  size = sizeof data;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft", L"Exact", data, &size),
            0u);
  EXPECT_EQ(size, 64u);
}

TEST(NullArguments, PathFunctionsStopNamingArgumentModuleAndLine) {
  // The threadsafe style starts the test program anew for the dying statement instead of going on
  // in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  wchar_t* dir;
  wchar_t* name;
  EXPECT_DEATH(SplitPath(nullptr, 0, &dir, &name),
               "argument 'path' must not be null, module .*myfile\\.cpp, line [0-9]+");
  EXPECT_DEATH(MakePath(nullptr, 0, 0), "argument 'path'.*myfile\\.cpp, line [0-9]+");
}

}  // namespace
