/*
 * Keeps a content tag and a count of live opens for drive paths, and answers at each open whether
 * the kernel's cached pages may survive it. Opens raise the count and releases lower it; renames
 * and unlinks withdraw the certainty or carry the counts to a new name. An entry outlasts its last
 * release only while it is sure, as only then can a later open with the same tag profit.
 */
#include "platform/dokan/kernel_cache.h"

#include <utility>
#include <vector>

#include "platform/dokan/drive_path.h"

namespace {

void ForgetIdleEntries(KernelCacheTable& table) {
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    it = it->second.opens == 0 ? table.entries.erase(it) : std::next(it);
  }
}

}  // namespace

bool NoteOpenForKernelCache(KernelCacheTable& table, const std::wstring& path, uint64_t tag, bool mayWrite,
                            bool* first) {
  std::lock_guard<std::mutex> guard(table.lock);
  // Pruning comes before the lookup, so the reference taken below cannot point at an erased entry.
  if (table.entries.size() >= kKernelCacheTableLimit) ForgetIdleEntries(table);
  KernelCacheTable::Entry& entry = table.entries[path];
  if (first) *first = entry.opens == 0;
  bool keep = false;
  if (entry.opens == 0) {
    // The comparison must precede the new tag's assignment, or it would match itself.
    keep = tag != 0 && entry.sure && entry.tag == tag;
    entry.tag = tag;
    entry.sure = tag != 0 && !mayWrite;
  } else if (tag == 0 || tag != entry.tag || mayWrite) {
    entry.sure = false;
  } else {
    keep = entry.sure;
  }
  ++entry.opens;
  return keep;
}

void NoteReleaseForKernelCache(KernelCacheTable& table, const std::wstring& path) {
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.entries.find(path);
  if (found == table.entries.end()) return;
  if (found->second.opens > 0) --found->second.opens;
  if (found->second.opens == 0 && !found->second.sure) table.entries.erase(found);
}

void ForgetKernelCacheBelow(KernelCacheTable& table, const std::wstring& path) {
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (!IsSameOrBelow(it->first, path)) {
      ++it;
    } else if (it->second.opens == 0) {
      it = table.entries.erase(it);
    } else {
      // The count stays, because releases of these opens are still to come.
      it->second.sure = false;
      ++it;
    }
  }
}

void MoveKernelCacheOpens(KernelCacheTable& table, const std::wstring& from, const std::wstring& to) {
  std::lock_guard<std::mutex> guard(table.lock);
  // Collected first, since inserting during the walk could rehash the map and invalidate the
  // iterator.
  std::vector<std::pair<std::wstring, int>> moving;
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (it->second.opens > 0 && IsSameOrBelow(it->first, from)) {
      moving.emplace_back(to + it->first.substr(from.size()), it->second.opens);
      it = table.entries.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [path, opens] : moving) {
    KernelCacheTable::Entry& entry = table.entries[path];
    entry.opens += opens;
    entry.sure = false;
  }
}
