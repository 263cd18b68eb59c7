/*
 * Decides whether a listing entry's name can be taken: l_JudgeName picks the verdict silently, and
 * l_Neglect turns it into skip or take, tracing long and forbidden names.
 */
#include "paxload/name_rules.h"

#include <cwchar>

#include "mybase/debuglog.h"
#include "paxload/uploader_settings.h"

bool l_ChkCharInName(const wchar_t* name) {
  if (name[std::wcscspn(name, kForbiddenNameChars)] == L'\0') return true;
  // The 33 is a fixed number printed in the trace, and name_rules_test.cpp expects it word for
  // word.
  DebugLogW("l_ChkCharInName", 33, L"Invalid name for '%ls', should not include '%ls'\n", name,
          kForbiddenNameChars);
  return false;
}

NameVerdict l_JudgeName(const wchar_t* name, size_t parentLength) {
  // Dot entries are tested first, so they are skipped untraced even under a parent too long for
  // them.
  if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) return NameVerdict::kDotEntry;
  // The parent path, a separator, the name and the terminator must fit.
  if (parentLength + std::wcslen(name) + 2 > kPathCapacity) return NameVerdict::kTooLong;
  if (name[std::wcscspn(name, kForbiddenNameChars)] != L'\0') return NameVerdict::kForbiddenCharacter;
  return NameVerdict::kTaken;
}

bool l_Neglect(const wchar_t* name, size_t parentLength) {
  switch (l_JudgeName(name, parentLength)) {
    case NameVerdict::kTaken:
      return false;
    case NameVerdict::kDotEntry:
      return true;
    case NameVerdict::kTooLong: {
      const size_t childLength = parentLength + std::wcslen(name) + 2;
      DebugLogW("l_Neglect", 51, L"Child path including '%ls' too long, len=%d(should be %d)!\n", name,
                static_cast<int>(childLength), static_cast<int>(kPathCapacity));
      return true;
    }
    case NameVerdict::kForbiddenCharacter:
      // The check fails again for this name, so the negation yields true.
      return !l_ChkCharInName(name);  // traces the name
  }
  return true;
}
