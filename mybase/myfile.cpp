/*
 * Splits a backslash path in place, creates a slash path element by element and flushes the
 * directories that gained entries. MakePath reports the first directory it made as a length of the
 * path text, and FlushMadePath takes that number to start at its parent. Both work on a bounded
 * copy, so the caller's path stays unchanged.
 */
#include "mybase/myfile.h"

#include <algorithm>
#include <cwchar>

#include "mybase/assert_arg.h"
#include "platform/file.h"

// Both results point into the caller's buffer: "\a\b.txt" gives "\a" and "b.txt", and without a
// backslash the directory is the empty text at the end.
void SplitPath(wchar_t* path, size_t length, wchar_t** outDir, wchar_t** outName) {
  MYBASE_REQUIRE_ARG(path);
  MYBASE_REQUIRE_ARG(outDir);
  MYBASE_REQUIRE_ARG(outName);
  // The cut is written only inside the text (or on its terminator), never past it.
  if (length != 0 && wcsnlen(path, length) == length) path[length] = L'\0';
  *outDir = nullptr;
  *outName = nullptr;
  wchar_t* last = std::wcsrchr(path, L'\\');
  if (last != nullptr) {
    *last = L'\0';
    *outDir = path;
    *outName = last + 1;
  } else {
    *outDir = path + std::wcslen(path);
    *outName = path;
  }
}

bool MakePath(const wchar_t* path, size_t start, size_t length, size_t* firstMade) {
  MYBASE_REQUIRE_ARG(path);
  if (firstMade != nullptr) *firstMade = kNothingMade;
  const size_t available = wcsnlen(path, kMaxPathChars);
  const size_t count = length == 0 || length > available ? available : length;
  if (count >= kMaxPathChars) return false;
  wchar_t copy[kMaxPathChars];
  std::wmemcpy(copy, path, count);
  copy[count] = L'\0';
  auto make = [&](size_t end) {
    if (CreateDirectoryW(copy, nullptr)) {
      if (firstMade != nullptr && *firstMade == kNothingMade) *firstMade = end;
      return true;
    }
    // An existing name is accepted but not recorded: with "/a" present, "/a/b/c" sets firstMade to
    // 4, the length of "/a/b".
    return GetLastError() == ERROR_ALREADY_EXISTS;
  };
  for (size_t i = start; i < count; ++i) {
    // An empty element (a leading or doubled '/') names no directory to create.
    if (copy[i] != L'/' || i == 0 || copy[i - 1] == L'/') continue;
    copy[i] = L'\0';
    const bool ok = make(i);
    copy[i] = L'/';
    if (!ok) return false;
  }
  return make(count);
}

bool FlushMadePath(const wchar_t* path, size_t firstMade, size_t length) {
  MYBASE_REQUIRE_ARG(path);
  if (firstMade == kNothingMade) return true;
  const size_t count = std::min(wcsnlen(path, kMaxPathChars), length);
  if (firstMade > count || count >= kMaxPathChars) return false;
  wchar_t copy[kMaxPathChars];
  std::wmemcpy(copy, path, count);
  copy[count] = L'\0';
  // The directory holding the first made one: the text before its last '/'.
  size_t from = firstMade;
  while (from > 0 && copy[from - 1] != L'/') --from;
  // A relative first element has no parent in the text to flush.
  if (from == 0) return false;
  // For "/a/b/c" and firstMade 4 this flushes "/a", then "/a/b"; the last directory itself is not
  // flushed.
  for (size_t i = from - 1; i < count; ++i) {
    if (copy[i] != L'/') continue;
    copy[i] = L'\0';
    const bool ok = FlushDirectoryW(i == 0 ? L"/" : copy);
    copy[i] = L'/';
    if (!ok) return false;
  }
  return true;
}

uint32_t ReadRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* valueName,
                           void* data, uint32_t* size) {
  return RegQueryValueData(root, subkey, valueName, data, size);
}
