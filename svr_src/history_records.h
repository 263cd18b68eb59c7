// The records the drive keeps of its "history" listings (history.h): the
// versions of one file and the recycle bin, each as last fetched from the
// server with the entry names the drive shows for them. Plain data; the
// caches that hold them (drive_globals.h) are guarded by g_historyLock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A read-only entry that shows stored content: a version of a file, or a
// file in the recycle bin.
struct HistoryEntry {
  std::wstring name;  // as the drive shows it
  bool isDirectory = false;
  int64_t id = 0;     // file or directory id (recycle bin entries)
  int64_t grpId = 0;
  int64_t pdirId = 0;
  int64_t deletionActionId = 0;  // recycle bin entries: the deletion's action id
  int64_t size = 0;
  double time = 0;    // seconds since 1970, UTC
  std::string hash;   // 20 raw bytes of the content's SHA-1 (files)
};

struct HistoryListing {
  int64_t fileId = 0;  // whose versions (version listings)
  std::chrono::steady_clock::time_point fetched;
  std::vector<HistoryEntry> entries;
};
