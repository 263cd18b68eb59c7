#define FUSE_USE_VERSION 314
#include "platform/dokan/caller_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The start of a /proc file, as a C string of at most size - 1 bytes; false
// when nothing could be read (the task has ended).
bool ReadProcStart(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

}  // namespace

pid_t ThreadGroupOf(pid_t tid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  // "Tgid:" is among the first lines.
  char text[512];
  if (!ReadProcStart(path, text, sizeof text)) return tid;
  const char* line = std::strstr(text, "\nTgid:");
  if (line == nullptr) return tid;
  char* end = nullptr;
  const long group = std::strtol(line + 6, &end, 10);
  return end != line + 6 && group > 0 ? static_cast<pid_t>(group) : tid;
}

pid_t CallerProcessId() {
  const fuse_context* context = fuse_get_context();
  if (context == nullptr || context->pid <= 0) return 0;
  return ThreadGroupOf(context->pid);
}

namespace {

// Whether fdinfo text names a descriptor opened for writing ("flags:" octal).
bool FdinfoWrites(const char* text) {
  const char* line = std::strstr(text, "flags:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const long flags = std::strtol(line + 6, &end, 8);
  return end != line + 6 && (flags & O_ACCMODE) != O_RDONLY;
}

bool DescriptorWrites(pid_t pid, const char* fd) {
  char path[320];
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%s", static_cast<int>(pid), fd);
  char text[256];
  return ReadProcStart(path, text, sizeof text) && FdinfoWrites(text);
}

}  // namespace

int WritingDescriptorsOf(pid_t pid, const std::string& path) {
  if (pid <= 0 || path.empty()) return 0;
  char directory[48];
  std::snprintf(directory, sizeof directory, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = opendir(directory);
  if (fds == nullptr) return 0;
  int writing = 0;
  int looked = 0;
  std::string target(path.size() + 1, '\0');
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    if (++looked > kMaxDescriptorsLooked) break;
    // Reading the link names the file without asking the mount for it.
    const std::string link = std::string(directory) + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), &target[0], target.size());
    if (length != static_cast<ssize_t>(path.size()) || target.compare(0, path.size(), path) != 0) continue;
    if (DescriptorWrites(pid, entry->d_name)) ++writing;
  }
  closedir(fds);
  return writing;
}
