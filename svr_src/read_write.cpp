// Reading and writing: every open of a file reads and writes the bytes of the
// file's one open-file record (open_file_io.h), which a close turns into a
// new version.
#include <string>

#include "platform/file.h"
#include "platform/textcodec.h"
#include "svr_src/drive_operations.h"
#include "svr_src/history.h"
#include "svr_src/open_file_copy.h"
#include "svr_src/open_file_io.h"
#include "svr_src/open_context.h"
#include "svr_src/trace.h"

namespace {

// The number the read and write error lines print after the process id.
constexpr int kErrorLineMark = 123;

int ProcessIdOf(const DOKAN_FILE_INFO* info) { return static_cast<int>(info->ProcessId); }

}  // namespace

// Fills buffer from the open-file record, or from the history code for a history path. The byte
// count is zeroed first, so the caller finds 0 there if nothing is read.
int SyncReadFile(LPCWSTR fileName, LPVOID buffer, DWORD numberOfBytesToRead,
                 LPDWORD numberOfBytesRead, LONGLONG offset, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncReadFile", fileName, info);
  *numberOfBytesRead = 0;
  // History paths must leave before OpenFileOf, which is meant for files that have an open-file
  // record.
  if (IsHistoryPath(fileName)) {
    return HistoryReadFile(fileName, buffer, numberOfBytesToRead, numberOfBytesRead, offset);
  }
  OpenFile& file = OpenFileOf(info, fileName);
  int result = ReadOpenFile(file, buffer, numberOfBytesToRead, offset, numberOfBytesRead);
  // Results -1 and -2 go back to the caller without an error line. Other failures are logged with
  // the sign turned, so -5 prints as error=5.
  if (result != 0 && result != -1 && result != -2) {
    DebugLogW("SyncReadFile", 446, L"\tReadFile error=%u, buflen=%d, readlen=%d: %d--%ls:%d, %d\n",
              static_cast<unsigned>(-result), static_cast<int>(numberOfBytesToRead), 0,
              static_cast<int>(info->OpenNumber), fileName, kErrorLineMark, ProcessIdOf(info));
  }
  return result;
}

// Writes into the shared record, so other opens of the same file work on the same bytes. Paths in
// the history are refused before any record is looked up.
int SyncWriteFile(LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite,
                  LPDWORD numberOfBytesWritten, LONGLONG offset, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncWriteFile", fileName, info);
  *numberOfBytesWritten = 0;
  if (IsHistoryPath(fileName)) return kHistoryWriteProtected;
  OpenFile& file = OpenFileOf(info, fileName);
  // Set before the write is tried, so this open counts as changed even if WriteOpenFile then
  // fails.
  FindOpenContext(info)->changed = true;
  bool toEnd = info->WriteToEndOfFile != 0;
  int result = WriteOpenFile(file, buffer, numberOfBytesToWrite, offset, toEnd,
                             numberOfBytesWritten);
  // Tested ahead of the general branch, which would otherwise log -6 in its own form and without
  // the GetLastError value.
  if (result == -6) {
    DebugLogA("SyncWriteFile", 469, "\tNo create in write '%s'? err=%d\n",
              WideToUtf8String(fileName).c_str(), static_cast<int>(GetLastError()));
  } else if (result != 0 && result != -1 && result != -2) {
    DebugLogW("SyncWriteFile", 500, L"\twrite error=%u, buflen=%d, writelen=%d: %d--%ls:%d, %d\n",
              static_cast<unsigned>(-result), static_cast<int>(numberOfBytesToWrite), 0,
              static_cast<int>(info->OpenNumber), fileName, kErrorLineMark, ProcessIdOf(info));
  }
  return result;
}

// A new length is a change like a write, so the open is marked before TruncateOpenFile runs,
// whatever that returns.
int SyncSetEndOfFile(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetEndOfFile", fileName, info);
  if (IsHistoryPath(fileName)) return kHistoryWriteProtected;
  OpenFile& file = OpenFileOf(info, fileName);
  FindOpenContext(info)->changed = true;
  return TruncateOpenFile(file, length);
}

// Copies between two open files inside the drive, without passing the bytes through the caller's
// buffers. Only the target is tested for a history path, because only the target is written.
int SyncCopyFileRange(LPCWSTR sourceName, LONGLONG sourceOffset, LPCWSTR targetName,
                      LONGLONG targetOffset, LONGLONG length, LONGLONG* copied,
                      PDOKAN_FILE_INFO sourceInfo, PDOKAN_FILE_INFO targetInfo) {
  TraceEnter("SyncCopyFileRange", targetName, targetInfo);
  *copied = 0;
  if (IsHistoryPath(targetName)) return kHistoryWriteProtected;
  OpenContext* sourceContext = FindOpenContext(sourceInfo);
  OpenContext* targetContext = FindOpenContext(targetInfo);
  // Both sides must already have an open-file record. Nothing is opened here on the caller's
  // behalf, and a missing context or record on either side gives -50.
  if (sourceContext == nullptr || !sourceContext->file || targetContext == nullptr ||
      !targetContext->file) {
    return -50;
  }
  // CopyOpenFile reports through an int64_t, which need not be the same type as LONGLONG, so the
  // count goes through a local.
  int64_t done = 0;
  int result = CopyOpenFile(*sourceContext->file, *targetContext->file, sourceOffset,
                            targetOffset, length, &done);
  // A copy that succeeds with zero bytes leaves the target unmarked, unlike a write, which marks
  // its open beforehand.
  if (result == 0 && done > 0) {
    targetContext->changed = true;
    DebugLogW("SyncCopyFileRange", __LINE__, L"\tcopied '%ls' to '%ls' by its content, %lld bytes\n",
              sourceName, targetName, static_cast<long long>(done));
  }
  *copied = done;
  return result;
}

// Commits the record without waiting for the close and returns that result, so the program that
// asked for the flush learns of a failure. An open with no record has nothing to commit and
// succeeds.
int SyncFlushFileBuffers(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncFlushFileBuffers", fileName, info);
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr || !context->file) return 0;
  return CommitOpenFileNow(context->file);
}

// The requested size is ignored and nothing is reserved. The length of a file changes through
// writes, copies and SyncSetEndOfFile.
int SyncSetAllocationSize(LPCWSTR fileName, LONGLONG, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetAllocationSize", fileName, info);
  return IsHistoryPath(fileName) ? kHistoryWriteProtected : 0;
}

// Reports success without recording the range, so SyncUnlockFile has nothing to undo.
int SyncLockFile(LPCWSTR fileName, LONGLONG, LONGLONG, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncLockFile", fileName, info);
  return 0;
}

int SyncUnlockFile(LPCWSTR fileName, LONGLONG, LONGLONG, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncUnlockFile", fileName, info);
  return 0;
}
