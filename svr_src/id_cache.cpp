#include "svr_src/id_cache.h"

#include <cwchar>
#include <iterator>

#include "mybase/assert_arg.h"
#include "svr_src/drive_globals.h"
#include "svr_src/path_names.h"

namespace {

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

bool IsFixedDirectory(const wchar_t* path) {
  return IsRootPath(path) || IsSyncFolder(path) || IsOnewayFolder(path);
}

// The entry of cache under path when the calling thread sees it, else end().
// Caller holds the lock.
template <typename Cache>
typename Cache::const_iterator FindSeenLocked(const Cache& cache, const std::wstring& path) {
  auto found = cache.find(path);
  if (found != cache.end() && found->second.session < t_seenIdSession) return cache.end();
  return found;
}

// Puts path's entry in the current session, in place of the one whose key is
// caselessly equal (erased first, so that the key takes the newest spelling).
// Caller holds the lock.
template <typename Cache, typename Ids>
void PutLocked(Cache* cache, const std::wstring& path, const Ids& ids) {
  cache->erase(path);
  cache->emplace(path, SessionIds<Ids>{ids, g_idCacheSession});
}

}  // namespace

bool CaselessLess::operator()(const std::wstring& a, const std::wstring& b) const {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    wchar_t x = FoldAscii(a[i]);
    wchar_t y = FoldAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool IsKnownDirectory(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  if (IsFixedDirectory(path)) return true;
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  return FindSeenLocked(g_dirIdCache, path) != g_dirIdCache.end();
}

bool IsKnownFile(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  return FindSeenLocked(g_fileIdCache, path) != g_fileIdCache.end();
}

bool LookupDirIds(const wchar_t* path, DirIds* ids) {
  MYBASE_REQUIRE_ARG(path);
  if (IsRootPath(path)) {
    *ids = kRootDirIds;
    return true;
  }
  if (IsSyncFolder(path) || IsOnewayFolder(path)) {
    *ids = kStoreRootDirIds;
    return true;
  }
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  auto found = FindSeenLocked(g_dirIdCache, path);
  if (found == g_dirIdCache.end()) return false;
  *ids = found->second.ids;
  return true;
}

bool LookupFileIds(const wchar_t* path, FileIds* ids) {
  MYBASE_REQUIRE_ARG(path);
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  auto found = FindSeenLocked(g_fileIdCache, path);
  if (found == g_fileIdCache.end()) return false;
  *ids = found->second.ids;
  return true;
}

bool LookupCurrentFileIds(const wchar_t* path, FileIds* ids, uint64_t* session) {
  MYBASE_REQUIRE_ARG(path);
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  auto found = g_fileIdCache.find(path);
  if (found == g_fileIdCache.end() || found->second.session != g_idCacheSession) return false;
  *ids = found->second.ids;
  *session = found->second.session;
  return true;
}

namespace {

// The name after the last backslash of a key or path.
std::wstring LastName(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// Whether name, right under the root, is a top-level folder spelled otherwise.
bool IsTopFolderSpelledOtherwise(const std::wstring& name) {
  for (const wchar_t* folder : {L"sync", L"oneway", L"history"}) {
    if (EqualsCaseless(name.c_str(), folder)) return name != folder;
  }
  return false;
}

// Whether the caches hold prefix under another spelling of its last name.
// Caller holds the lock.
bool IsCachedSpelledOtherwiseLocked(const std::wstring& prefix, const std::wstring& name) {
  auto dir = FindSeenLocked(g_dirIdCache, prefix);
  if (dir != g_dirIdCache.end()) return LastName(dir->first) != name;
  auto file = FindSeenLocked(g_fileIdCache, prefix);
  if (file != g_fileIdCache.end()) return LastName(file->first) != name;
  return false;
}

}  // namespace

Spelling SpellingOf(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  std::wstring prefix;
  const wchar_t* at = path;
  while (*at == L'\\' && at[1] != L'\0') {
    const wchar_t* end = std::wcschr(at + 1, L'\\');
    if (end == nullptr) end = at + std::wcslen(at);
    const std::wstring name(at + 1, end);
    const bool top = prefix.empty();
    prefix.append(at, end);
    const bool last = *end == L'\0';
    const bool otherwise =
        top ? IsTopFolderSpelledOtherwise(name) : IsCachedSpelledOtherwiseLocked(prefix, name);
    if (otherwise) return last ? Spelling::kNameOtherwise : Spelling::kParentOtherwise;
    at = end;
  }
  return Spelling::kAsStored;
}

int RefusedSpelling(const wchar_t* path, int nameOtherwise) {
  if ((g_dokanOptions.Options & DOKAN_OPTION_CASE_SENSITIVE) == 0) return 0;
  switch (SpellingOf(path)) {
    case Spelling::kAsStored:
      return 0;
    case Spelling::kParentOtherwise:
      return -3;
    case Spelling::kNameOtherwise:
      return nameOtherwise;
  }
  return 0;
}

void PutDirectory(const std::wstring& path, const DirIds& ids) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  PutLocked(&g_dirIdCache, path, ids);
}

void PutFile(const std::wstring& path, const FileIds& ids) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  PutLocked(&g_fileIdCache, path, ids);
}

namespace {

// True when path lies strictly below directory, compared as the keys are.
bool IsBelow(const std::wstring& path, const std::wstring& directory) {
  return path.size() > directory.size() && IsSameOrBelowCaseless(path, directory);
}

template <typename Map>
void EraseBelow(Map* map, const std::wstring& directory) {
  for (auto it = map->begin(); it != map->end();) {
    it = IsBelow(it->first, directory) ? map->erase(it) : std::next(it);
  }
}

// Forgets everything the caches and the listing memory hold at or below
// directory: what was there is elsewhere now, or gone. Caller holds the lock.
void ForgetSubtreeLocked(const std::wstring& directory) {
  EraseBelow(&g_dirIdCache, directory);
  EraseBelow(&g_fileIdCache, directory);
  EraseBelow(&g_recentListings, directory);
  g_recentListings.erase(directory);
}

}  // namespace

namespace {

// Adds the keys of one cache lying directly below directory.
template <typename Cache, typename IdOf>
void AddChildren(const Cache& cache, const std::wstring& directory, bool isDirectory, IdOf idOf,
                 std::vector<CachedChild>* children) {
  const std::wstring prefix = directory + L'\\';
  for (auto it = cache.lower_bound(prefix); it != cache.end() && IsSameOrBelowCaseless(it->first, directory); ++it) {
    if (it->first.size() <= prefix.size() || it->first.find(L'\\', prefix.size()) != std::wstring::npos) continue;
    children->push_back(CachedChild{it->first, isDirectory, idOf(it->second)});
  }
}

}  // namespace

std::vector<CachedChild> CachedChildren(const std::wstring& directory) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  std::vector<CachedChild> children;
  AddChildren(g_dirIdCache, directory, true, [](const SessionIds<DirIds>& entry) { return entry.ids.dir_id; },
              &children);
  AddChildren(g_fileIdCache, directory, false, [](const SessionIds<FileIds>& entry) { return entry.ids.file_id; },
              &children);
  return children;
}

void ForgetUnlessChanged(const CachedChild& child) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  if (child.isDirectory) {
    auto found = g_dirIdCache.find(child.path);
    if (found == g_dirIdCache.end() || found->second.ids.dir_id != child.id) return;
    ForgetSubtreeLocked(child.path);
    g_dirIdCache.erase(found);
  } else {
    auto found = g_fileIdCache.find(child.path);
    if (found != g_fileIdCache.end() && found->second.ids.file_id == child.id) g_fileIdCache.erase(found);
  }
}

bool EraseDirectory(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  ForgetSubtreeLocked(path);
  return g_dirIdCache.erase(path) != 0;
}

bool EraseFile(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  return g_fileIdCache.erase(path) != 0;
}

void RekeyDirectory(const std::wstring& oldPath, const std::wstring& newPath, const DirIds& ids) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  // The entries below the old path would otherwise still resolve there (and
  // a new directory of the old name would show them); those below the new
  // path belong to whatever the move replaced. Both are listed afresh.
  ForgetSubtreeLocked(oldPath);
  ForgetSubtreeLocked(newPath);
  g_dirIdCache.erase(oldPath);
  PutLocked(&g_dirIdCache, newPath, ids);
}

void RekeyFile(const std::wstring& oldPath, const std::wstring& newPath, const FileIds& ids) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  g_fileIdCache.erase(oldPath);
  PutLocked(&g_fileIdCache, newPath, ids);
}

namespace {

// Empties the listing memory and the history folder's listings. Caller holds
// the cache lock.
void ForgetListingsLocked() {
  g_recentListings.clear();
  std::lock_guard<std::mutex> historyGuard(g_historyLock);
  g_versionListings.clear();
  g_recycleListing = HistoryListing();
}

}  // namespace

void StartIdCacheSession() {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  ++g_idCacheSession;
  ForgetListingsLocked();
}

void UseCurrentIdSession() {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  t_seenIdSession = g_idCacheSession;
}

uint64_t CurrentIdSession() {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  return g_idCacheSession;
}

void ClearIdCaches() {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  g_dirIdCache.clear();
  g_fileIdCache.clear();
  ForgetListingsLocked();
}
