#include "paxload/name_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NameRulesTest, EachForbiddenCharacterAnywhereRejectsTheName) {
  for (const wchar_t* c = kForbiddenNameChars; *c != L'\0'; ++c) {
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
      // parent + separator + name + terminator must fit in 260.
      {std::wstring(10, L'n'), 248, false},
      {std::wstring(10, L'n'), 249, true},
      {L"x", 257, false},
      {L"x", 258, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l_Neglect(c.name.c_str(), c.parentLength), c.skipped)
        << c.name.size() << " at " << c.parentLength;
  }
}

}  // namespace
