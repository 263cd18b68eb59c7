/*
 * Translates errno values to Windows error codes with a single switch and keeps one last-error
 * value per thread. The two halves are independent: the mapping does not store its result, so a
 * caller that wants it reported through GetLastError passes it to SetLastError.
 */
#include "platform/winerror.h"

#include <cerrno>

namespace {
thread_local uint32_t t_lastError = ERROR_SUCCESS;
}

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_INVALID_FUNCTION;  // a failure without a cause is still a failure
    // errno does not tell a missing file from a missing parent directory, so both come out as
    // ERROR_FILE_NOT_FOUND.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_HANDLE_DISK_FULL;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case ESPIPE:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
    case EILSEQ:
      return ERROR_INVALID_NAME;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
      return ERROR_BUSY;
    case ENOSYS:
    // On Linux ENOTSUP has this same value, so it needs no case.
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EAGAIN:
      return ERROR_NO_SYSTEM_RESOURCES;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) { t_lastError = code; }
