/* A fixture preloaded into the drive by a test: an fsync of a directory below
 * the path in NIMBORA_TEST_FAILING_SYNC_UNDER fails with EIO, once each time
 * the file named by NIMBORA_TEST_FAILING_SYNC_TRIGGER appears (the call that
 * fails removes it). That is how a moment's failure of a network file system
 * holding the finish directory looks to the drive. Every other fsync is the
 * C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int FailsNow(int fd) {
  const char* under = getenv("NIMBORA_TEST_FAILING_SYNC_UNDER");
  const char* trigger = getenv("NIMBORA_TEST_FAILING_SYNC_TRIGGER");
  struct stat info;
  if (under == NULL || trigger == NULL || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  /* Only one caller removes the trigger: one failure per trigger. */
  return strncmp(path, under, strlen(under)) == 0 && unlink(trigger) == 0;
}

int fsync(int fd) {
  static int (*next)(int) = NULL;
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (FailsNow(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}
