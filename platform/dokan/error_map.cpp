#include "platform/dokan/error_map.h"

#include <cerrno>

namespace {

struct ErrorPair {
  uint32_t win;
  int err;
};

// Windows codes the drive and the platform layer return, and the errno a
// POSIX program expects for the same condition.
constexpr ErrorPair kErrorTable[] = {
    {1, EIO},              // ERROR_INVALID_FUNCTION: the drive's general failure (-1)
    {2, ENOENT},           // ERROR_FILE_NOT_FOUND
    {3, ENOENT},           // ERROR_PATH_NOT_FOUND
    {4, EMFILE},           // ERROR_TOO_MANY_OPEN_FILES
    {5, EACCES},           // ERROR_ACCESS_DENIED
    {6, EBADF},            // ERROR_INVALID_HANDLE
    {8, ENOMEM},           // ERROR_NOT_ENOUGH_MEMORY
    {14, ENOMEM},          // ERROR_OUTOFMEMORY
    {17, EXDEV},           // ERROR_NOT_SAME_DEVICE
    {19, EROFS},           // ERROR_WRITE_PROTECT
    {32, EBUSY},           // ERROR_SHARING_VIOLATION
    {33, EBUSY},           // ERROR_LOCK_VIOLATION
    {39, ENOSPC},          // ERROR_HANDLE_DISK_FULL
    {50, EOPNOTSUPP},      // ERROR_NOT_SUPPORTED
    {80, EEXIST},          // ERROR_FILE_EXISTS
    {87, EINVAL},          // ERROR_INVALID_PARAMETER
    {109, EPIPE},          // ERROR_BROKEN_PIPE
    {112, ENOSPC},         // ERROR_DISK_FULL
    {122, ERANGE},         // ERROR_INSUFFICIENT_BUFFER
    {123, EINVAL},         // ERROR_INVALID_NAME
    {145, ENOTEMPTY},      // ERROR_DIR_NOT_EMPTY
    {170, EBUSY},          // ERROR_BUSY
    {183, EEXIST},         // ERROR_ALREADY_EXISTS
    {206, ENAMETOOLONG},   // ERROR_FILENAME_EXCED_RANGE
    {267, ENOTDIR},        // ERROR_DIRECTORY
    {1392, EIO},           // ERROR_FILE_CORRUPT: a stored content file is damaged
    {1450, EIO},           // ERROR_NO_SYSTEM_RESOURCES: a failed server request
};

}  // namespace

int ErrnoFromWinError(uint32_t code) {
  for (const ErrorPair& pair : kErrorTable) {
    if (pair.win == code) return pair.err;
  }
  return EIO;
}

int FuseResultFromDokan(int result) {
  if (result >= 0) return 0;
  // -INT_MIN does not fit an int; go through the unsigned value.
  return -ErrnoFromWinError(0u - static_cast<uint32_t>(result));
}
