/*
 * Reads directory listings on a background thread and keeps each finished one, keyed by its path,
 * until the walk takes it. Read goes through the tree and ReadDirectory stores the listings, while
 * Take hands them over under the same lock. A miss in Take, the entry limit or destruction ends
 * the reading; listings already stored can still be taken.
 */
#include "paxload/tree_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

std::string JoinPath(const std::string& parent, const std::string& name) {
  if (!parent.empty() && parent.back() == '/') return parent + name;
  return parent + '/' + name;
}

}  // namespace

TreeAhead::TreeAhead(std::string root) {
  try {
    thread_ = std::thread([this, root = std::move(root)] { Read(root); });
  } catch (const std::system_error&) {
    // No thread: the walk reads every directory itself.
  }
}

TreeAhead::~TreeAhead() {
  // The flag must precede the join, or the destructor would wait for the whole remaining tree.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool TreeAhead::Take(const std::string& path, std::vector<AheadEntry>* entries) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = read_.find(path);
  if (found == read_.end()) {
    stop_ = true;  // the walk has caught up
    return false;
  }
  *entries = std::move(found->second);
  read_.erase(found);
  return true;
}

void TreeAhead::Read(const std::string& root) {
  // Depth first, in listing order, as the walk goes.
  std::vector<std::pair<std::string, bool>> pending{{root, true}};
  while (!pending.empty() && !stop_) {
    auto [path, followLink] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> subdirectories;
    if (!ReadDirectory(path, followLink, &subdirectories)) return;
    // Pushed in reverse because the stack pops from its end: a, b, c go in as c, b, a, and a is
    // read next.
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) pending.emplace_back(*it, false);
  }
}

bool TreeAhead::ReadDirectory(const std::string& path, bool followLink, std::vector<std::string>* subdirectories) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    if (fd >= 0) close(fd);
    return true;  // the walk reports it
  }
  std::vector<AheadEntry> entries;
  bool complete = true;
  for (;;) {
    // The count runs over all directories, and Take does not lower it.
    if (stop_ || entriesRead_ >= kMaxEntriesAhead) {
      complete = false;
      break;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      complete = errno == 0;  // a listing cut short is read again by the walk
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    AheadEntry& ahead = entries.emplace_back();
    ahead.rawName = entry->d_name;
    ahead.statOk = fstatat(fd, entry->d_name, &ahead.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (ahead.statOk && S_ISDIR(ahead.st.st_mode)) subdirectories->push_back(JoinPath(path, ahead.rawName));
    ++entriesRead_;
  }
  // Also closes fd, which the listing has owned since fdopendir succeeded.
  closedir(listing);
  if (!complete) return false;
  // Locked only to store the finished listing, so Take never waits for the disk or sees a partial
  // one.
  std::lock_guard<std::mutex> guard(lock_);
  read_.emplace(path, std::move(entries));
  return true;
}
