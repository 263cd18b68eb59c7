#include "svr_src/path_resolve.h"

#include <vector>

#include "mybase/assert_arg.h"
#include "svr_src/drive_globals.h"
#include "svr_src/id_cache.h"
#include "svr_src/listing.h"
#include "svr_src/path_names.h"

void NoteListed(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  g_recentListings[path] = std::chrono::steady_clock::now();
}

bool ListedRecently(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  auto found = g_recentListings.find(path);
  return found != g_recentListings.end() &&
         std::chrono::steady_clock::now() - found->second < kListingMemory;
}

void ResolvePath(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  if (path[0] != L'\\' || IsKnownDirectory(path) || IsKnownFile(path)) return;

  // Climb to the nearest known directory, remembering the names on the way.
  std::vector<std::wstring> names;
  std::wstring ancestor = path;
  while (!IsKnownDirectory(ancestor.c_str())) {
    ParentSplit split = SplitParent(ancestor.c_str());
    if (split.name.empty()) return;  // a malformed path ("\a\\b", "\a\")
    names.push_back(split.name);
    ancestor = split.parent;
  }
  // Nothing below the root can be learnt by listing: it holds only the two
  // fixed folders, which are always known.
  if (IsRootPath(ancestor.c_str())) return;

  // Walk down: list each level, and go on while the next one is a directory.
  while (!names.empty()) {
    if (!ListedRecently(ancestor)) {
      DirIds ids;
      if (!LookupDirIds(ancestor.c_str(), &ids)) return;
      if (ListIntoCaches(ancestor, ids, nullptr) != 0) return;
    }
    std::wstring next;
    if (!JoinChildPath(ancestor, names.back(), &next)) return;
    names.pop_back();
    if (!IsKnownDirectory(next.c_str())) return;
    ancestor = std::move(next);
  }
}
