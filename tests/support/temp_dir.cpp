/*
 * Gives a test its own directory and the file helpers around it. TempDir makes the directory in
 * its constructor, and its destructor hands the path to RemoveTree, which walks the tree by
 * descriptor. Removal itself goes on past entries it cannot delete, so RemoveTree judges success
 * only by whether the path still exists at the end.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace nimbora_test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. If it fails,
  // path_ stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

std::string TempDir::Sub(const std::string& name, bool make) const {
  std::string full = path_ + "/" + name;
  if (make) MakeDirs(full);
  return full;
}

namespace {

// Removes everything inside the open directory `dir`, walking by descriptor so
// that trees deeper than the longest path open() takes go as well. Closes dir.
void RemoveInside(int dir) {
  DIR* listing = fdopendir(dir);
  if (!listing) {
    ::close(dir);
    return;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // With flag 0 this removes files and symbolic links (the link, not its target) but fails on a
    // directory, which is then opened and emptied first.
    if (unlinkat(dir, name.c_str(), 0) == 0) continue;
    const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    RemoveInside(sub);
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  closedir(listing);
}

}  // namespace

bool RemoveTree(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) RemoveInside(dir);
    ::rmdir(path.c_str());
  }
  struct stat info;
  return lstat(path.c_str(), &info) != 0;
}

// For "/tmp/a/b" this makes "/tmp", "/tmp/a" and then the whole path, since substr up to npos
// takes everything. Parts that exist already are passed over.
bool MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // Leaving early keeps done below the size, so the result is false.
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // On the mount a close saves the file: its result counts.
  const bool closed = ::close(fd) == 0;
  return done == bytes.size() && closed;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace nimbora_test
