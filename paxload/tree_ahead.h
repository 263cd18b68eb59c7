// Reading the local tree ahead of the walk. A run that continues into the
// store (/k) judges most files by their size and time alone, so its walk is
// mostly reading directories and stating entries; this reads them on a
// thread of its own, starting before the login, so that the local reads
// overlap the waits for the server (the password check at login, the
// listings). The walk takes a directory's entries, with their states, when
// they were read ahead, and reads the directory itself otherwise.
//
// Bounded: at most kMaxEntriesAhead entries are read ahead in all, and the
// reading stops once the walk asks for a directory it has not read (the walk
// has caught up). Entries are read as the walk would (links not followed
// below the input directory); a state read ahead is a few moments older than
// one the walk would read, as any state is older than the file it describes.
//
// Threads: Take is called by the walk's thread; the reading thread touches
// only the local tree.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AheadEntry {
  std::string rawName;
  bool statOk = false;
  struct stat st {};
};

class TreeAhead {
 public:
  static constexpr size_t kMaxEntriesAhead = 50000;

  // Starts reading the tree at root (followed when it is a link, as the
  // walk follows it). Every path is root joined with names by '/', as the
  // walk joins them.
  explicit TreeAhead(std::string root);
  TreeAhead(const TreeAhead&) = delete;
  TreeAhead& operator=(const TreeAhead&) = delete;
  // Stops the reading and waits for it.
  ~TreeAhead();

  // Moves the entries of the directory at path (every entry but "." and
  // "..", in the order the listing gave them) into *entries, when they were
  // read ahead. False otherwise; the reading then stops.
  bool Take(const std::string& path, std::vector<AheadEntry>* entries);

 private:
  void Read(const std::string& root);
  // Reads one directory; false when the reading is to stop.
  bool ReadDirectory(const std::string& path, bool followLink, std::vector<std::string>* subdirectories);

  std::mutex lock_;
  std::map<std::string, std::vector<AheadEntry>> read_;  // guarded by lock_
  std::atomic<bool> stop_{false};
  size_t entriesRead_ = 0;  // the reading thread's own
  std::thread thread_;
};
