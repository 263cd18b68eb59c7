/*
 * Sorts and takes apart backslash-separated drive paths by string work alone, with no shared
 * state. The folder tests compare through one ASCII case folding, whole paths with EqualsCaseless
 * and beginnings with StartsWithCaseless, then look for further separators to tell how deep a path
 * lies. CheckName judges the last component, while SplitParent and ChildPath go up and down one
 * level.
 */
#include "svr_src/path_names.h"

#include <cwchar>
#include <vector>

#include "mybase/assert_arg.h"
#include "mybase/myfile.h"
#include "mybase/name_text.h"

namespace {

// Independent of the locale, unlike towlower: 'Q' (0x51) becomes 0x71, and a character outside A
// to Z comes back as it was.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

bool StartsWithCaseless(const wchar_t* text, const wchar_t* prefix) {
  for (; *prefix != L'\0'; ++text, ++prefix) {
    if (*text == L'\0' || FoldAscii(*text) != FoldAscii(*prefix)) return false;
  }
  return true;
}

// Characters a name the drive creates may not contain.
constexpr const wchar_t* kForbiddenNameChars = L"/:*?\"<>";

}  // namespace

bool EqualsCaseless(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  // The loop ends at the shorter string, so the strings match only if both stand at their
  // terminator: "ab" against "abc" compares the terminator with 'c'.
  return *a == *b;
}

bool IsSameOrBelowCaseless(const std::wstring& path, const std::wstring& directory) {
  if (path.size() < directory.size()) return false;
  if (!EqualsCaseless(path.substr(0, directory.size()).c_str(), directory.c_str())) return false;
  // For "\ab" and directory "\a", index 2 holds 'b', so it is a sibling. The root needs its own
  // test because it already ends in the separator: in "\sync" index 1 holds 's'.
  return path.size() == directory.size() || directory == L"\\" || path[directory.size()] == L'\\';
}

bool IsRootPath(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  return path[0] == L'\\' && path[1] == L'\0';
}

bool IsTopLevelPath(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  return path[0] == L'\\' && path[1] != L'\0' && std::wcschr(path + 1, L'\\') == nullptr;
}

bool IsOnewayRootPath(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  static constexpr wchar_t kPrefix[] = L"\\oneway\\";
  // sizeof counts the terminator too, so 1 comes off, leaving 8 for "\oneway\".
  constexpr size_t kPrefixLength = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
  if (!StartsWithCaseless(path, kPrefix)) return false;
  const wchar_t* rest = path + kPrefixLength;
  return rest[0] != L'\0' && std::wcschr(rest, L'\\') == nullptr;
}

std::wstring OtherTopFolderPath(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  static constexpr wchar_t kSync[] = L"\\sync\\";
  constexpr size_t kSyncLength = sizeof(kSync) / sizeof(kSync[0]) - 1;
  // The search from path + 1 finds the second separator, which the matched prefix guarantees:
  // "\ONEWAY\Docs" gives "\sync\Docs".
  if (IsOnewayRootPath(path)) return std::wstring(L"\\sync") + std::wcschr(path + 1, L'\\');
  if (!StartsWithCaseless(path, kSync)) return std::wstring();
  const wchar_t* rest = path + kSyncLength;
  if (rest[0] == L'\0' || std::wcschr(rest, L'\\') != nullptr) return std::wstring();
  return std::wstring(L"\\oneway\\") + rest;
}

bool IsSyncFolder(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  return EqualsCaseless(path, L"\\sync");
}

bool IsOnewayFolder(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  return EqualsCaseless(path, L"\\oneway");
}

int CheckName(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  const wchar_t* lastSeparator = std::wcsrchr(path, L'\\');
  const wchar_t* name = lastSeparator != nullptr ? lastSeparator + 1 : path;
  if (std::wcslen(name) > kMaxDriveNameChars) return -206;
  if (*name == L'\0') return -123;
  if (std::wcspbrk(name, kForbiddenNameChars) != nullptr) return -123;
  // The store takes no name with a control or other hidden character, nor
  // one of spaces only: such a name is invalid, not a failed request.
  bool onlySpaces = true;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (IsHiddenNameChar(static_cast<uint32_t>(*c))) return -123;
    if (*c != L' ') onlySpaces = false;
  }
  if (onlySpaces) return -123;
  return 0;
}

ParentSplit SplitParent(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  // SplitPath takes a writable buffer, so it gets a copy, terminator included. Both results are
  // stored as strings before the copy goes away.
  std::vector<wchar_t> copy(path, path + std::wcslen(path) + 1);
  wchar_t* dir = nullptr;
  wchar_t* name = nullptr;
  SplitPath(copy.data(), 0, &dir, &name);
  ParentSplit split;
  split.parent = (dir == nullptr || *dir == L'\0') ? L"\\" : dir;
  split.name = name != nullptr ? name : L"";
  return split;
}

std::wstring ChildPath(const std::wstring& dir, const std::wstring& name) {
  std::wstring joined = dir;
  // The root already ends in a separator and must not get a second one.
  if (joined.empty() || joined.back() != L'\\') joined += L'\\';
  joined += name;
  return joined;
}
