// Reading and writing: reads come from the latest content file (or from the
// open's temporary file once it wrote), writes and truncations go to the
// temporary file, which SyncCleanup turns into a new version.
#include <string>

#include "platform/file.h"
#include "platform/textcodec.h"
#include "svr_src/drive_operations.h"
#include "svr_src/local_file.h"
#include "svr_src/open_context.h"
#include "svr_src/trace.h"

namespace {

// The number the read and write error lines print after the process id.
constexpr int kErrorLineMark = 123;

int ProcessIdOf(const DOKAN_FILE_INFO* info) { return static_cast<int>(info->ProcessId); }

}  // namespace

int SyncReadFile(LPCWSTR fileName, LPVOID buffer, DWORD numberOfBytesToRead,
                 LPDWORD numberOfBytesRead, LONGLONG offset, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncReadFile", fileName, info);
  *numberOfBytesRead = 0;
  OpenContext* context = EnsureOpenContext(info);
  int result = UseReadableFile(context, fileName);
  if (result != 0) return result;

  if (!SetFilePointerEx(context->handle, offset, nullptr, FILE_BEGIN)) {
    uint32_t error = GetLastError();
    if (error != ERROR_SUCCESS) {
      DebugLogA("SyncReadFile", 437, "\tsetfilepinter wrong, err=%d\n", static_cast<int>(error));
      CloseOpenHandle(context);
      return -static_cast<int>(error);
    }
  }
  DWORD bytesRead = 0;
  if (ReadFile(context->handle, buffer, numberOfBytesToRead, &bytesRead)) {
    *numberOfBytesRead = bytesRead;
    return 0;
  }
  uint32_t error = GetLastError();
  DebugLogW("SyncReadFile", 446, L"\tReadFile error=%u, buflen=%d, readlen=%d: %d--%ls:%d, %d\n",
            error, static_cast<int>(numberOfBytesToRead), static_cast<int>(bytesRead),
            static_cast<int>(info->OpenNumber), fileName, kErrorLineMark, ProcessIdOf(info));
  CloseOpenHandle(context);
  return -static_cast<int>(error);
}

int SyncWriteFile(LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite,
                  LPDWORD numberOfBytesWritten, LONGLONG offset, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncWriteFile", fileName, info);
  *numberOfBytesWritten = 0;
  OpenContext* context = EnsureOpenContext(info);
  int result = UseTemporaryFile(context, fileName);
  if (result != 0) {
    if (result == -6) {
      DebugLogA("SyncWriteFile", 469, "\tNo create in write '%s'? err=%d\n",
                WideToUtf8String(fileName).c_str(), static_cast<int>(GetLastError()));
    }
    return result;
  }

  bool toEnd = info->WriteToEndOfFile != 0;
  int64_t distance = toEnd ? 0 : offset;
  DWORD method = toEnd ? FILE_END : FILE_BEGIN;
  if (!SetFilePointerEx(context->handle, distance, nullptr, method)) {
    uint32_t error = GetLastError();
    if (error != ERROR_SUCCESS) {
      uint64_t bits = static_cast<uint64_t>(distance);
      DebugLogW("SyncWriteFile", 491,
                L"\tset pointer wrong, file='%ls', err=%d, move=%d, offlow=%x, offhigh=%x\n",
                fileName, static_cast<int>(error), static_cast<int>(method),
                static_cast<unsigned>(bits & 0xFFFFFFFFu), static_cast<unsigned>(bits >> 32));
      CloseOpenHandle(context);
      return -static_cast<int>(error);
    }
  }
  DWORD bytesWritten = 0;
  if (WriteFile(context->handle, buffer, numberOfBytesToWrite, &bytesWritten)) {
    context->written = kWrittenMark;
    *numberOfBytesWritten = bytesWritten;
    return 0;
  }
  uint32_t error = GetLastError();
  DebugLogW("SyncWriteFile", 500, L"\twrite error=%u, buflen=%d, writelen=%d: %d--%ls:%d, %d\n",
            error, static_cast<int>(numberOfBytesToWrite), static_cast<int>(bytesWritten),
            static_cast<int>(info->OpenNumber), fileName, kErrorLineMark, ProcessIdOf(info));
  CloseOpenHandle(context);
  return -static_cast<int>(error);
}

int SyncSetEndOfFile(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetEndOfFile", fileName, info);
  OpenContext* context = EnsureOpenContext(info);
  int result = UseTemporaryFile(context, fileName);
  if (result != 0) return result;
  if (!SetFilePointerEx(context->handle, length, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(context->handle)) {
    return -static_cast<int>(GetLastError());
  }
  context->truncated = true;
  return 0;
}

int SyncFlushFileBuffers(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncFlushFileBuffers", fileName, info);
  return 0;
}

int SyncSetAllocationSize(LPCWSTR fileName, LONGLONG, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetAllocationSize", fileName, info);
  return 0;
}

int SyncLockFile(LPCWSTR fileName, LONGLONG, LONGLONG, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncLockFile", fileName, info);
  return 0;
}

int SyncUnlockFile(LPCWSTR fileName, LONGLONG, LONGLONG, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncUnlockFile", fileName, info);
  return 0;
}
