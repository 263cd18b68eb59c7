// Whether an open may keep the pages the kernel cached for its file.
//
// FUSE drops a file's cached pages at every open unless the open says to
// keep them, so without this a second reader of an unchanged file (cp of a
// file just read, a build reading its inputs again) reads everything from
// the drive again. The drive names the bytes an open starts from with a
// content tag (DOKAN_FILE_INFO::ContentTag: equal tags, equal bytes). This
// table remembers, per drive path, the tag of the bytes the kernel's pages
// hold, and whether it is sure of that:
//   - an open when no other open of the path is live starts afresh: its
//     pages are kept when they hold its tag's bytes, else the kernel drops
//     them; from then on the pages hold only its bytes;
//   - a second open with another tag or none, or any open that may write,
//     makes the table unsure until the path has no live open and a new open
//     starts afresh (its reads or writes may bring other bytes into the
//     pages);
//   - a rename or unlink makes every path at or below its names unsure (the
//     kernel's file, with its pages, moves to another name).
// Size and modification time are not enough for this: another client may
// register other bytes of the same size with a time of its choice.
//
// Threads: every function takes the table's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

struct KernelCacheTable {
  struct Entry {
    uint64_t tag = 0;
    bool sure = false;  // the kernel's pages of this path hold only tag's bytes
    int opens = 0;      // live opens noted under this path
  };
  std::mutex lock;
  std::unordered_map<std::wstring, Entry> entries;
};

// Entries with no live open are forgotten when the table grows past this.
constexpr size_t kKernelCacheTableLimit = 65536;

// Notes a new open of path whose bytes carry tag (0: unknown) and which may
// write or not. True when the open may keep the kernel's pages. *first, when
// given, tells whether no other open of the path was live.
bool NoteOpenForKernelCache(KernelCacheTable& table, const std::wstring& path, uint64_t tag, bool mayWrite,
                            bool* first = nullptr);

// Notes the end of an open noted under path.
void NoteReleaseForKernelCache(KernelCacheTable& table, const std::wstring& path);

// After a rename or unlink: no path at or below `path` may keep its pages.
void ForgetKernelCacheBelow(KernelCacheTable& table, const std::wstring& path);

// After a rename: the live opens noted at or below `from` go with their files
// to the same places below `to` (added to any noted there), so that an open
// under the new name knows the file has opens whose reads or writes may be
// waiting for the drive.
void MoveKernelCacheOpens(KernelCacheTable& table, const std::wstring& from, const std::wstring& to);
