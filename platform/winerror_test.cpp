// The errno mapping callers rely on, and the per-thread last error.
#include "platform/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(WinErrorFromErrno, MapsTheCodesCallersTest) {
  const struct {
    int err;
    uint32_t code;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},   {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENOSPC, ERROR_DISK_FULL},        {EXDEV, ERROR_NOT_SAME_DEVICE},
      {EBADF, ERROR_INVALID_HANDLE},    {EINVAL, ERROR_INVALID_PARAMETER},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EROFS, ERROR_WRITE_PROTECT},     {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
  };
  // The errno in the message tells which row failed, as the loop shares one expectation.
  for (const auto& c : cases) EXPECT_EQ(WinErrorFromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(WinErrorFromErrno, NeverTurnsAFailureIntoSuccess) {
  EXPECT_EQ(WinErrorFromErrno(0), ERROR_INVALID_FUNCTION);
  // EHWPOISON and the negative value below match no case and reach the default; a negated errno is
  // not turned positive first.
  EXPECT_EQ(WinErrorFromErrno(EHWPOISON), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(WinErrorFromErrno(-5), ERROR_INVALID_FUNCTION);
}

TEST(LastError, BelongsToTheCallingThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts as something other than ERROR_SUCCESS, so the check below shows that the thread really
  // stored what it read.
  uint32_t seenByOther = 99;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  });
  // The join must come first: it makes the thread's write to seenByOther visible here and ensures
  // its SetLastError has run.
  other.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
