/*
 * Checks the path helpers mainly with tables: a row holds a path and the expected answers, and a
 * loop runs the function under test on each row. The table loops print the path with a failed
 * expectation, which tells the failing row. The helpers keep no state, so no test needs set-up or
 * depends on another. Long paths are built at run time instead of being written out.
 */
#include "svr_src/path_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// All five tests run on every row, so a row also shows which of them must answer no. "\sync" is
// both a top-level path and the sync folder, so the flags do not exclude each other.
TEST(PathTests, ClassifyTheFixedPlacesAndOnewayRoots) {
  struct Case {
    const wchar_t* path;
    bool root, topLevel, onewayRoot, sync, oneway;
  };
  // Near misses matter most here. "\onewayx\a" fails the one-way test because the compared prefix
  // includes the closing backslash, and "\oneway\" fails because no name follows it.
  const std::vector<Case> cases = {
      {L"\\", true, false, false, false, false},
      {L"\\sync", false, true, false, true, false},
      {L"\\SYNC", false, true, false, true, false},
      {L"\\Oneway", false, true, false, false, true},
      {L"\\other", false, true, false, false, false},
      {L"\\sync\\a", false, false, false, false, false},
      {L"\\oneway\\Projects", false, false, true, false, false},
      {L"\\ONEWAY\\p", false, false, true, false, false},
      {L"\\oneway\\Projects\\a", false, false, false, false, false},
      {L"\\oneway\\", false, false, false, false, false},
      {L"\\onewayx", false, true, false, false, false},
      {L"\\onewayx\\a", false, false, false, false, false},
      {L"\\syncx", false, true, false, false, false},
      {L"", false, false, false, false, false},
      {L"sync", false, false, false, false, false},
      {L"\\\\", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRootPath(c.path), c.root) << c.path;
    EXPECT_EQ(IsTopLevelPath(c.path), c.topLevel) << c.path;
    EXPECT_EQ(IsOnewayRootPath(c.path), c.onewayRoot) << c.path;
    EXPECT_EQ(IsSyncFolder(c.path), c.sync) << c.path;
    EXPECT_EQ(IsOnewayFolder(c.path), c.oneway) << c.path;
  }
}

TEST(CheckName, NameLengthLimitThenTheLastName) {
  // The directory part has 6 + 200 + 1 + 8000 = 8207 characters, and its last component alone is
  // far over the name limit. It must pass all the same, since only the name after it is measured.
  const std::wstring deep = L"\\sync\\" + std::wstring(200, L'd') + L"\\" + std::wstring(8000, L'e');
  EXPECT_EQ(CheckName((deep + L"\\" + std::wstring(255, L'n')).c_str()), 0);
  EXPECT_EQ(CheckName((deep + L"\\" + std::wstring(256, L'n')).c_str()), -206);
  // The length is checked before the characters.
  EXPECT_EQ(CheckName((L"\\sync\\" + std::wstring(256, L'n') + L"?").c_str()), -206);

  struct Case {
    const wchar_t* path;
    int expected;
  };
  // "a|b" passes because the bar is not in the forbidden set, and " a b " passes because one
  // character other than a space is enough.
  const std::vector<Case> cases = {
      {L"\\sync\\ok.txt", 0},
      {L"\\sync\\a|b", 0},
      {L"\\sync\\tab\there", -123},        // names the store refuses
      {L"\\sync\\bell\x7f", -123},
      {L"\\sync\\r\u202Eevil.txt", -123},
      {L"\\sync\\   ", -123},
      {L"\\sync\\ a b ", 0},
      {L"\\sync\\", -123},
      {L"\\sync\\a:b", -123},
      {L"\\sync\\a/b", -123},
      {L"\\sync\\a*", -123},
      {L"\\sync\\what?", -123},
      {L"\\sync\\\"q\"", -123},
      {L"\\sync\\<x", -123},
      {L"\\sync\\x>", -123},
      {L"\\sync\\a?b\\fine", 0},  // only the last component counts
      {L"plain", 0},
      {L"", -123},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckName(c.path), c.expected) << c.path;
}

TEST(SplitParent, EmptyParentIsTheRoot) {
  struct Case {
    const wchar_t* path;
    const wchar_t* parent;
    const wchar_t* name;
  };
  // The last row must give an empty name, not "sync": ResolvePath stops its climb on an empty
  // name.
  const std::vector<Case> cases = {
      {L"\\report.txt", L"\\", L"report.txt"},
      {L"\\a\\b\\c.txt", L"\\a\\b", L"c.txt"},
      {L"\\sync\\x", L"\\sync", L"x"},
      {L"noslash", L"\\", L"noslash"},
      {L"\\sync\\", L"\\sync", L""},
  };
  for (const auto& c : cases) {
    ParentSplit split = SplitParent(c.path);
    EXPECT_EQ(split.parent, c.parent) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
  }
}

TEST(ChildPath, JoinsWithOneSeparatorAtAnyLength) {
  EXPECT_EQ(ChildPath(L"\\", L"sync"), L"\\sync");
  EXPECT_EQ(ChildPath(L"\\sync", L"a"), L"\\sync\\a");
  // A join through a fixed-size buffer would fail at this length.
  const std::wstring dir = L"\\sync\\" + std::wstring(5000, L'd');
  EXPECT_EQ(ChildPath(dir, L"n"), dir + L"\\n");
}

TEST(EqualsCaseless, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsCaseless(L"\\Sync\\ABC", L"\\sync\\abc"));
  // Unequal lengths are tried in both orders, since either argument may be the one that ends
  // first.
  EXPECT_FALSE(EqualsCaseless(L"\\sync\\abc", L"\\sync\\ab"));
  EXPECT_FALSE(EqualsCaseless(L"\\sync\\ab", L"\\sync\\abc"));
  // Non-ASCII letters keep their case: \u00c9 is not \u00e9 here.
  EXPECT_FALSE(EqualsCaseless(L"\u00c9", L"\u00e9"));
  // '[' (0x5B) sits right after 'Z' and must not fold onto '{'.
  EXPECT_FALSE(EqualsCaseless(L"[", L"{"));
}

}  // namespace
