/*
 * Takes the drive from command line to mounted and back down. StartUp fills the global settings,
 * options and operation table and logs in; Mount then hands options and table to DokanMain, so it
 * must follow a successful StartUp. ConsoleHandler asks for the unmount when the console or
 * session ends, and ShutDown finishes open files before it drops the connection. The steps share
 * their data through globals, which makes their order matter.
 */
#include "svr_src/startup.h"

#include <cstdio>
#include <cstring>

#include "mybase/debuglog.h"
#include "platform/file.h"
#include "platform/textcodec.h"
#include "protocol/login.h"
#include "protocol/reconnect.h"
#include "protocol/transport.h"
#include "svr_src/console_control.h"
#include "svr_src/content_store.h"
#include "svr_src/drive_globals.h"
#include "svr_src/open_file_io.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "svr_src/settings.h"

namespace {

constexpr USHORT kDokanVersion = 600;

// 2012-01-01 00:00:00 UTC in seconds since 1970.
constexpr int64_t kReferenceUnixTime = 1325376000;

// The password decides the kind of login: use_machine_login looks at it, and a machine login then
// passes on only the server's address and port, not the account.
int LogIn() {
  const Settings& settings = g_settings;
  if (use_machine_login(settings.password.c_str())) {
    return login_machine(settings.vs_ip.c_str(), settings.vs_port);
  }
  return login_password(settings.vs_ip.c_str(), settings.vs_port, settings.account.c_str(),
                        settings.password.c_str(), true);
}

}  // namespace

FILETIME ReferenceTime() { return FileTimeFromUnix(kReferenceUnixTime, 0); }

// Must run after the command line is parsed. MountPoint keeps a pointer into
// g_settings.MountPoint, so changing that string later would leave the option dangling.
void FillDokanOptions() {
  g_dokanOptions.ThreadCount = static_cast<USHORT>(g_settings.thread_count);
  g_dokanOptions.MountPoint = g_settings.MountPoint.c_str();
  // Or-ed in, because StartUp has already put other flags into Options; a plain assignment would
  // lose them.
  if (g_settings.mount_mode == 1) g_dokanOptions.Options |= DOKAN_OPTION_REMOVABLE;
}

// Clearing the table first makes each operation that is not assigned below a null pointer instead
// of a leftover value.
void FillOperationTable() {
  std::memset(&g_dokanOperations, 0, sizeof g_dokanOperations);
  DOKAN_OPERATIONS& ops = g_dokanOperations;
  ops.CreateFile = SyncCreateFile;
  ops.OpenDirectory = SyncOpenDirectory;
  ops.CreateDirectory = SyncCreateDirectory;
  ops.Cleanup = SyncCleanup;
  ops.CloseFile = SyncCloseFile;
  ops.ReadFile = SyncReadFile;
  ops.WriteFile = SyncWriteFile;
  ops.FlushFileBuffers = SyncFlushFileBuffers;
  ops.GetFileInformation = SyncGetFileInformation;
  ops.FindFiles = SyncFindFiles;
  // FindFilesWithPattern stays empty: the mount then lists through FindFiles.
  ops.SetFileAttributes = SyncSetFileAttributes;
  ops.SetFileTime = SyncSetFileTime;
  ops.DeleteFile = SyncDeleteFile;
  ops.DeleteDirectory = SyncDeleteDirectory;
  ops.MoveFile = SyncMoveFile;
  ops.SetEndOfFile = SyncSetEndOfFile;
  ops.SetAllocationSize = SyncSetAllocationSize;
  ops.LockFile = SyncLockFile;
  ops.UnlockFile = SyncUnlockFile;
  ops.GetDiskFreeSpace = SyncGetDiskFreeSpace;
  ops.GetVolumeInformation = SyncGetVolumeInformation;
  ops.Unmount = SyncUnmount;
  ops.GetFileSecurity = SyncGetFileSecurity;
  ops.SetFileSecurity = SyncSetFileSecurity;
  ops.CopyFileRange = SyncCopyFileRange;
}

// Prepares everything the mount needs and stops at the first failure. A bad command line ends it
// before any contact with the server, and its reason has already been printed by the parser.
int StartUp(int argc, char** argv) {
  // FillDokanOptions only adds to Options and sets a few fields, so the rest must start from zero.
  std::memset(&g_dokanOptions, 0, sizeof g_dokanOptions);
  g_dokanOptions.Version = kDokanVersion;
  // The store keeps one entry per name without regard to case; the mount
  // opens a name only as the store spells it (see SpellingOf).
  g_dokanOptions.Options = DOKAN_OPTION_KEEP_ALIVE | DOKAN_OPTION_CASE_SENSITIVE;

  g_settings = DefaultSettings();
  if (ParseCommandLine(argc, argv, &g_settings) != ParseResult::kOk) return kExitCommandLine;
  FillDokanOptions();

  // Opened ahead of the login, so that messages logged during the login can already reach the
  // file.
  if (g_settings.debug) OpenDebugFile(true, g_settings.debug_file.c_str());
  if (LogIn() != 0) return kExitFailure;
  // A server reached again may serve a restored copy of the store, whose
  // identifiers name other entries than the ones this drive learned: what
  // the listings taught is learned again.
  set_reconnect_listener(StartIdCacheSession);
  // A server that stays away makes each call fail at once, not after a pause.
  set_back_off_past_the_outage_wait(false);

  g_referenceTime = ReferenceTime();
  FillOperationTable();
  return kExitSuccess;
}

// The texts carry their own line end because Mount writes them with fputs, which adds none. A null
// result means an unlisted code, which Mount prints as a number.
const char* MountResultMessage(int result) {
  switch (result) {
    case DOKAN_SUCCESS:
      return "Success\n";
    case DOKAN_ERROR:
      return "Error\n";
    case DOKAN_DRIVE_LETTER_ERROR:
      return "Bad Drive letter\n";
    case DOKAN_DRIVER_INSTALL_ERROR:
      return "Can't install driver! dokan.sys not install!\n";
    case DOKAN_START_ERROR:
      return "Driver something wrong\n";
    case DOKAN_MOUNT_ERROR:
      return "Can't assign a drive letter! mounter service not running!\n";
    case DOKAN_MOUNT_POINT_ERROR:
      return "Mount point error\n";
    default:
      return nullptr;
  }
}

int Mount() {
  // Installed before DokanMain, which does not return until the drive is unmounted; afterwards it
  // would be too late to catch Ctrl+C.
  if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE)) {
    std::fprintf(stderr, "SetConsoleCtrlHandler failure, err=%d\n",
                 static_cast<int>(GetLastError()));
    return kExitFailure;
  }
  int result = DokanMain(&g_dokanOptions, &g_dokanOperations);
  // The message goes to standard error for success as well, so output there does not by itself
  // mean failure; the exit code does.
  if (const char* message = MountResultMessage(result)) {
    std::fputs(message, stderr);
  } else {
    std::fprintf(stderr, "Unknown error: %d\n", result);
  }
  return result == DOKAN_SUCCESS ? kExitSuccess : kExitFailure;
}

// A successful unmount makes DokanMain return in Mount, so the program ends by its normal path
// instead of being cut off with files open.
BOOL ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      int result = DokanUnmount(g_settings.MountPoint.c_str());
      if (result != 0) {
        std::fprintf(stderr, "Unmount '%s' failure, err=%d.\n",
                     WideToUtf8String(g_settings.MountPoint.c_str()).c_str(), result);
      }
      // The event counts as handled even when the unmount failed, which keeps the default handler
      // from ending the process. Other events, such as Ctrl+Break, get FALSE and pass to the next
      // handler.
      return TRUE;
    }
    default:
      return FALSE;
  }
}

int ShutDown(int exitCode) {
  // Open files come first, while the private directory and the server connection still exist. The
  // debug file closes last, so the steps before it can still log.
  FinishOpenFiles();
  RemovePrivateDirectory();
  vs_close();
  CloseDebugFile();
  return exitCode;
}

// Nothing is released here; the cleaning up is left to ShutDown.
int SyncUnmount(PDOKAN_FILE_INFO) { return 0; }
