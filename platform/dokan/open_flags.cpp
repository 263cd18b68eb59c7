/*
 * Turns the flag word of open(2) into the disposition and access arguments of CreateFile, by bit
 * tests that keep no state.
 */
#include "platform/dokan/open_flags.h"

#include <fcntl.h>

DWORD DispositionFromFlags(int flags) {
  bool create = (flags & O_CREAT) != 0;
  bool exclusive = (flags & O_EXCL) != 0;
  bool truncate = (flags & O_TRUNC) != 0;
  // The pairs are tested before the single flags, so O_CREAT|O_EXCL|O_TRUNC gives CREATE_NEW.
  if (create && exclusive) return CREATE_NEW;
  if (create && truncate) return CREATE_ALWAYS;
  if (create) return OPEN_ALWAYS;
  if (truncate) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

DWORD AccessFromFlags(int flags) {
  DWORD access = 0;
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
      break;
  }
  if (flags & O_APPEND) access |= FILE_APPEND_DATA;
  return access;
}
