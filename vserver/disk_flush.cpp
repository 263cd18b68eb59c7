#include "vserver/disk_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SyncFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool ok = fd >= 0 && fsync(fd) == 0;
  if (!ok) *error = "cannot flush '" + path + "' to the disk: " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

bool SyncDirectoryOf(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = fd >= 0 && fsync(fd) == 0;
  if (!ok) *error = "cannot flush '" + directory + "' to the disk: " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}
