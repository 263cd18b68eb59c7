/*
 * Checks the start-up steps that need no server and no mount: filling the Dokan records, choosing
 * the result message, the reference time and the console handler. The fill functions take no
 * arguments, so the tests reach them through process-wide records: they set g_settings, call the
 * step and then read g_dokanOptions or g_dokanOperations. A test that depends on settings assigns
 * a fresh Settings first, so the order of the tests does not matter.
 */
#include "svr_src/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svr_src/console_control.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"

namespace {

// Only mount mode 1 adds the removable flag; modes 0, 2 and 10 leave the options at keep-alive.
// The thread count passes through unchanged, 0 included.
TEST(StartUp, DokanOptionsFollowTheSettings) {
  struct Case {
    int mountMode;
    int threads;
    ULONG options;
  };
  const std::vector<Case> cases = {
      {1, 1, DOKAN_OPTION_KEEP_ALIVE | DOKAN_OPTION_REMOVABLE},
      {0, 0, DOKAN_OPTION_KEEP_ALIVE},
      {2, 10, DOKAN_OPTION_KEEP_ALIVE},
      {10, 3, DOKAN_OPTION_KEEP_ALIVE},
  };
  for (const auto& c : cases) {
    g_settings = Settings();
    g_settings.mount_mode = c.mountMode;
    g_settings.thread_count = c.threads;
    g_settings.MountPoint = L"/mnt/somewhere";
    g_dokanOptions = DOKAN_OPTIONS{};
    // Seeds the record before the call. The expected options all contain the seeded keep-alive
    // flag, so FillDokanOptions must not drop it when it adds the removable one.
    g_dokanOptions.Version = 600;
    g_dokanOptions.Options = DOKAN_OPTION_KEEP_ALIVE;
    FillDokanOptions();
    EXPECT_EQ(g_dokanOptions.Options, c.options) << c.mountMode;
    EXPECT_EQ(g_dokanOptions.ThreadCount, c.threads);
    EXPECT_EQ(g_dokanOptions.GlobalContext, 0u);
    EXPECT_STREQ(g_dokanOptions.MountPoint, L"/mnt/somewhere");
  }
}

TEST(StartUp, OperationTableFillsEverySlotButThePatternListing) {
  FillOperationTable();
  const DOKAN_OPERATIONS& ops = g_dokanOperations;
  EXPECT_EQ(ops.CreateFile, &SyncCreateFile);
  EXPECT_EQ(ops.OpenDirectory, &SyncOpenDirectory);
  EXPECT_EQ(ops.CreateDirectory, &SyncCreateDirectory);
  EXPECT_EQ(ops.Cleanup, &SyncCleanup);
  EXPECT_EQ(ops.CloseFile, &SyncCloseFile);
  EXPECT_EQ(ops.ReadFile, &SyncReadFile);
  EXPECT_EQ(ops.WriteFile, &SyncWriteFile);
  EXPECT_EQ(ops.FlushFileBuffers, &SyncFlushFileBuffers);
  EXPECT_EQ(ops.GetFileInformation, &SyncGetFileInformation);
  EXPECT_EQ(ops.FindFiles, &SyncFindFiles);
  // The one slot that must stay null; listings are served by FindFiles.
  EXPECT_EQ(ops.FindFilesWithPattern, nullptr);
  EXPECT_EQ(ops.SetFileAttributes, &SyncSetFileAttributes);
  EXPECT_EQ(ops.SetFileTime, &SyncSetFileTime);
  EXPECT_EQ(ops.DeleteFile, &SyncDeleteFile);
  EXPECT_EQ(ops.DeleteDirectory, &SyncDeleteDirectory);
  EXPECT_EQ(ops.MoveFile, &SyncMoveFile);
  EXPECT_EQ(ops.SetEndOfFile, &SyncSetEndOfFile);
  EXPECT_EQ(ops.SetAllocationSize, &SyncSetAllocationSize);
  EXPECT_EQ(ops.LockFile, &SyncLockFile);
  EXPECT_EQ(ops.UnlockFile, &SyncUnlockFile);
  EXPECT_EQ(ops.GetDiskFreeSpace, &SyncGetDiskFreeSpace);
  EXPECT_EQ(ops.GetVolumeInformation, &SyncGetVolumeInformation);
  EXPECT_EQ(ops.Unmount, &SyncUnmount);
  EXPECT_EQ(ops.GetFileSecurity, &SyncGetFileSecurity);
  EXPECT_EQ(ops.SetFileSecurity, &SyncSetFileSecurity);
  EXPECT_EQ(ops.CopyFileRange, &SyncCopyFileRange);
  // Called with a null record, so SyncUnmount must return 0 without reading through its argument.
  EXPECT_EQ(SyncUnmount(nullptr), 0);
}

// Results 0 down to -6 have a text. Anything outside that range, on either side (-7 and 1 here),
// gives null, so a caller has to test for null before printing.
TEST(StartUp, MountResultsHaveTheirMessages) {
  struct Case {
    int result;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0, "Success\n"},
      {-1, "Error\n"},
      {-2, "Bad Drive letter\n"},
      {-3, "Can't install driver! dokan.sys not install!\n"},
      {-4, "Driver something wrong\n"},
      {-5, "Can't assign a drive letter! mounter service not running!\n"},
      {-6, "Mount point error\n"},
      {-7, nullptr},
      {1, nullptr},
  };
  for (const auto& c : cases) {
    const char* message = MountResultMessage(c.result);
    if (c.message == nullptr) {
      EXPECT_EQ(message, nullptr) << c.result;
    } else {
      EXPECT_STREQ(message, c.message) << c.result;
    }
  }
}

TEST(StartUp, ReferenceTimeIsTheFirstOf2012) {
  FILETIME time = ReferenceTime();
  // A FILETIME counts 100 ns ticks from 1601 in two 32-bit halves. The Unix epoch lies at
  // 116444736000000000 ticks and 2012-01-01 is 1325376000 s later, which adds 13253760000000000
  // and gives the value expected below.
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  EXPECT_EQ(ticks, 129698496000000000ULL);
}

// Nothing is mounted at this path, so the unmount fails each time. The handler must still return
// TRUE, because the event counts as handled whatever the unmount's outcome.
TEST(ConsoleHandler, UnmountEventsAreHandledAndReportAFailedUnmount) {
  g_settings = Settings();
  g_settings.MountPoint = L"/nothing/mounted/here";
  for (DWORD event : {CTRL_C_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ConsoleHandler(event), TRUE) << event;
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so this is a prefix test; the error number
    // that follows is left open.
    EXPECT_EQ(err.rfind("Unmount '/nothing/mounted/here' failure, err=", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - 2), ".\n") << err;
  }
  testing::internal::CaptureStderr();
  // Ctrl+Break and an unknown event must be refused without an unmount attempt, which would show
  // up as text on stderr.
  EXPECT_EQ(ConsoleHandler(CTRL_BREAK_EVENT), FALSE);
  EXPECT_EQ(ConsoleHandler(99), FALSE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
