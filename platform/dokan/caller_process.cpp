#define FUSE_USE_VERSION 314
#include "platform/dokan/caller_process.h"

#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

pid_t ThreadGroupOf(pid_t tid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tid;
  // "Tgid:" is among the first lines.
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return tid;
  text[got] = '\0';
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
