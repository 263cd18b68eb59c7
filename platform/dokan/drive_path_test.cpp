/*
 * Checks the path conversions and the prefix test through tables of cases and direct calls. The
 * cases sit on the edges where a rule flips: the last accepted and first refused name length, each
 * UTF-8 sequence length, and names that share a beginning without being nested. Neither
 * FusePathFromDrive nor IsHiddenOpenName is exercised here.
 */
#include "platform/dokan/drive_path.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct PathCase {
  const char* fusePath;
  int result;
  // Null for refused paths, whose output is left unchecked because it may be partly filled.
  const wchar_t* drivePath;
};

TEST(DrivePathTest, FusePathsBecomeBackslashedWidePaths) {
  const PathCase cases[] = {
      {"/", 0, L"\\"},
      {"/sync", 0, L"\\sync"},
      {"/sync/a b/c.txt", 0, L"\\sync\\a b\\c.txt"},
      {"/sync/Grüße/日本/🙂", 0, L"\\sync\\Grüße\\日本\\🙂"},
      // A backslash inside a name would split it into two on the drive's side.
      {"/sync/a\\b", -EINVAL, nullptr},
      // Ill-formed UTF-8: overlong "/", a cut sequence, an encoded surrogate,
      // a value past U+10FFFF, a stray continuation byte.
      {"/sync/\xC0\xAF", -EINVAL, nullptr},
      {"/sync/\xE6\x97", -EINVAL, nullptr},
      {"/sync/\xED\xA0\x80", -EINVAL, nullptr},
      {"/sync/\xF4\x90\x80\x80", -EINVAL, nullptr},
      {"/sync/\x80", -EINVAL, nullptr},
      {"relative", -EINVAL, nullptr},
      {"", -EINVAL, nullptr},
  };
  for (const PathCase& c : cases) {
    std::wstring drivePath;
    EXPECT_EQ(DrivePathFromFuse(c.fusePath, &drivePath), c.result) << c.fusePath;
    if (c.drivePath != nullptr) {
      EXPECT_EQ(drivePath, c.drivePath) << c.fusePath;
    }
  }
  std::wstring unused;
  EXPECT_EQ(DrivePathFromFuse(nullptr, &unused), -EINVAL);
}

// Linux's name limit, counted in bytes: 255. Paths have none: a tree moved
// below a deep directory must stay reachable.
TEST(DrivePathTest, NamesOver255BytesAreTooLongAndPathsOfAnyLength) {
  // One more "x" makes 255 bytes and one more accented letter 256, yet both names have 128
  // characters, so only a limit counted in bytes tells them apart.
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // 254 bytes, 127 characters
  // Each round adds 100 bytes, so 40 rounds give exactly 4000; the cases below then reach 4095 and
  // 4096 bytes in total while their last names stay short.
  std::string deep;
  while (deep.size() < 4000) deep += "/" + std::string(99, 'd');
  const struct {
    std::string path;
    int result;
  } cases[] = {
      {"/" + std::string(255, 'n'), 0},
      {"/" + std::string(256, 'n'), -ENAMETOOLONG},
      {"/sync/" + accented + "x", 0},
      {"/sync/" + accented + "\xC3\xA9", -ENAMETOOLONG},  // 256 bytes, 128 characters
      {deep + "/" + std::string(4095 - deep.size() - 1, 'f'), 0},
      {deep + "/" + std::string(4096 - deep.size() - 1, 'f'), 0},
      {deep + deep + "/" + std::string(255, 'f'), 0},
      {deep + deep + "/" + std::string(256, 'f'), -ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    std::wstring drivePath;
    EXPECT_EQ(DrivePathFromFuse(c.path.c_str(), &drivePath), c.result) << c.path.size();
  }
}

TEST(DrivePathTest, WideNamesRoundTripAndNonCharactersAreRefused) {
  // These take one, two, three and four bytes per character in UTF-8, and the last is the highest
  // code point there is.
  const std::wstring names[] = {L"plain", L"ü", L"€", L"𝄞 clef", std::wstring(1, 0x10FFFF)};
  for (const std::wstring& name : names) {
    std::string utf8;
    ASSERT_TRUE(Utf8FromWide(name.data(), name.size(), &utf8));
    std::wstring back;
    ASSERT_TRUE(WideFromUtf8(utf8.data(), utf8.size(), &back));
    EXPECT_EQ(back, name);
  }
  std::string out;
  // The valid first letter shows that a bad unit later in the text still fails the whole
  // conversion.
  const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800)};
  EXPECT_FALSE(Utf8FromWide(surrogate, 2, &out));
  const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000)};
  EXPECT_FALSE(Utf8FromWide(tooLarge, 1, &out));
}

TEST(DrivePathTest, SameOrBelowRespectsNameBoundaries) {
  EXPECT_TRUE(IsSameOrBelow(L"\\a", L"\\a"));
  EXPECT_TRUE(IsSameOrBelow(L"\\a\\b", L"\\a"));
  EXPECT_TRUE(IsSameOrBelow(L"\\a", L"\\"));
  EXPECT_FALSE(IsSameOrBelow(L"\\ab", L"\\a"));
  // The path is shorter than the prefix here: a parent does not lie below its child.
  EXPECT_FALSE(IsSameOrBelow(L"\\a", L"\\a\\b"));
}

}  // namespace
