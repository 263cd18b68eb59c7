/*
 * Checks the name rules at their edges: each forbidden character in several positions, the exact
 * path limit, and the trace text, which is compared byte for byte on standard error and in the
 * debug file.
 */
#include "paxload/name_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mybase/debuglog.h"

namespace {

TEST(NameRulesTest, EachForbiddenCharacterAnywhereRejectsTheName) {
  for (const wchar_t* c = kForbiddenNameChars; *c != L'\0'; ++c) {
    // The character is tried alone, in the middle and at the end, so a check of one position only
    // would fail.
    for (const std::wstring& name : {std::wstring(1, *c), std::wstring(L"a") + *c + L"b",
                                     std::wstring(L"name") + *c}) {
      EXPECT_FALSE(l_ChkCharInName(name.c_str())) << static_cast<int>(*c);
    }
  }
}

TEST(NameRulesTest, OrdinaryNamesPass) {
  for (const wchar_t* name : {L"a", L"with space", L".hidden", L"pipe|bar", L"naïve ünïcødé 文件",
                              L"emoji 🎉", L"tab\there", L"", L"semi;colon", L"#%&'()+,=@[]^`{}~"}) {
    EXPECT_TRUE(l_ChkCharInName(name)) << std::wstring(name).size();
  }
}

// For the ten-letter name, 4084 + 10 + 2 = 4096 just fits and is taken, while a parent of 4085
// gives 4097 and is skipped.
TEST(NameRulesTest, NeglectSkipsDotEntriesForbiddenNamesAndChildrenPastThePathLimit) {
  struct Case {
    std::wstring name;
    size_t parentLength;
    bool skipped;
  } cases[] = {
      {L".", 5, true},
      {L"..", 5, true},
      {L"...", 5, false},
      {L"ok.txt", 5, false},
      {L"bad?.txt", 5, true},
      // parent + separator + name + terminator must fit in 4,096.
      {std::wstring(10, L'n'), 4084, false},
      {std::wstring(10, L'n'), 4085, true},
      {L"x", 4093, false},
      {L"x", 4094, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l_Neglect(c.name.c_str(), c.parentLength), c.skipped)
        << c.name.size() << " at " << c.parentLength;
  }
}

// With the trace on, each skip is explained by one located line on standard
// error and in the debug file; with it off, nothing is written anywhere.
TEST(NameRulesTest, SkipsAreTracedOnlyWhenTheTraceIsOn) {
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/tmp/paxload_trace_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/trace.log";
  const std::wstring wideFile(file.begin(), file.end());

  // The untraced pass runs first, while the directory is still empty; after the traced pass the
  // file would hold lines and the check for an empty log would fail.
  for (const bool on : {false, true}) {
    OpenDebugFile(on, wideFile.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(l_ChkCharInName(L"wh\u00e9re?.txt"));
    // 4091 + 4 + 2 = 4097, one past the limit and the len the trace must show.
    EXPECT_TRUE(l_Neglect(L"name", 4091));
    EXPECT_FALSE(l_Neglect(L"fine", 10));
    const std::string err = ::testing::internal::GetCapturedStderr();
    CloseDebugFile();

    // The numbers 33 and 51 are literals passed to DebugLogW, so they change only together with
    // those calls.
    const std::string invalid =
        "In func 'l_ChkCharInName', line 33: Invalid name for 'wh\xc3\xa9re?.txt', should not "
        "include '\\/:*?\"<>'";
    const std::string tooLong =
        "In func 'l_Neglect', line 51: Child path including 'name' too long, len=4097(should be "
        "4096)!";
    std::ifstream in(file, std::ios::binary);
    std::ostringstream logged;
    logged << in.rdbuf();
    if (on) {
      EXPECT_EQ(err, invalid + "\n" + tooLong + "\n");
      // The debug file ends its lines with a carriage return and line feed, standard error with a
      // line feed alone.
      EXPECT_EQ(logged.str(), invalid + "\r\n" + tooLong + "\r\n");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(logged.str(), "");
    }
  }
  // Leaves the trace off for tests that run later in this process.
  OpenDebugFile(false, L"");
  unlink(file.c_str());
  rmdir(pattern);
}

}  // namespace
