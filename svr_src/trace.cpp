/*
 * Writes the debug trace of file-system operations, and does nothing while debugging is off.
 * TraceEnter sets a traced flag in the open's context when a listing or move begins; TraceCreate
 * and TraceResult write only for an open that carries the flag. The thread tag is shared by all
 * opens, so a line shows the tag stored last, not necessarily that of the thread writing it.
 */
#include "svr_src/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

#include "svr_src/drive_globals.h"
#include "svr_src/open_context.h"

namespace {

// Keeps the last two decimal digits of the kernel thread id, so 12345 becomes 45. Two threads can
// therefore share a tag.
int CurrentThreadTag() { return static_cast<int>(syscall(SYS_gettid) % 100); }

// Only looks the context up; an open without one counts as untraced.
bool IsTracedOpen(const DOKAN_FILE_INFO* info) {
  const OpenContext* context = FindOpenContext(info);
  return context != nullptr && context->traced == 1;
}

int PathLength(const wchar_t* path) { return static_cast<int>(std::wcslen(path)); }

}  // namespace

void TraceEnter(const char* operation, const wchar_t* path, DOKAN_FILE_INFO* info) {
  if (!DebugEnabled()) return;
  const char* prefix = "\t";
  // Has to be tested before EnsureOpenContext below gives the open its context, or the first call
  // could not be told from later ones.
  if (info->Context == 0) {
    g_threadTag = CurrentThreadTag();
    prefix = "BEGIN:";
  }
  // Comes after the tag is stored, so operations that write no line still update it. The match is
  // on any part of the name: "SyncFindFiles" passes.
  if (std::strstr(operation, "Find") == nullptr && std::strstr(operation, "MoveFile") == nullptr) {
    return;
  }
  EnsureOpenContext(info)->traced = 1;
  TraceWriteW(true, L"%sIn %s: file='%ls'(%d), id=%d:%d, idx=%d, dir=%d%s", prefix, operation,
              path, PathLength(path), static_cast<int>(info->ProcessId), g_threadTag.load(),
              static_cast<int>(info->OpenNumber), static_cast<int>(info->IsDirectory), "\n");
}

void TraceCreate(const char* operation, const wchar_t* path, DOKAN_FILE_INFO* info,
                 DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                 DWORD flagsAndAttributes) {
  if (!DebugEnabled() || !IsTracedOpen(info)) return;
  // The console and file lines are written separately because they differ: the console one also
  // shows this process's id in parentheses after the requester's.
  TraceWriteConsoleW(
      L"\tIn %s: file='%ls'(%d), id=%d(%d):%d, idx=%d, access=0x%x,share=0x%x,create=0x%x,"
      L"flags=0x%x\n",
      operation, path, PathLength(path), static_cast<int>(info->ProcessId),
      static_cast<int>(getpid()), g_threadTag.load(), static_cast<int>(info->OpenNumber),
      desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
  TraceWriteFileW(false,
                  L"\tIn %s: file='%ls'(%d), id=%d:%d, idx=%d, access=0x%x,share=0x%x,"
                  L"create=0x%x,flags=0x%x\n",
                  operation, path, PathLength(path), static_cast<int>(info->ProcessId),
                  g_threadTag.load(), static_cast<int>(info->OpenNumber), desiredAccess,
                  shareMode, creationDisposition, flagsAndAttributes);
}

void TraceResult(const char* operation, const wchar_t* path, DOKAN_FILE_INFO* info, int result) {
  if (!DebugEnabled() || !IsTracedOpen(info)) return;
  // Only 0 is a success here; a positive result is also written as FAIL. Failures end with an
  // extra blank line.
  bool ok = result == 0;
  TraceWriteW(false, L"\tIn %s %s(ret=%d): file='%ls'(%d), id=%d:%d, idx=%d%s", operation,
              ok ? "OK" : "FAIL", result, path, PathLength(path),
              static_cast<int>(info->ProcessId), g_threadTag.load(),
              static_cast<int>(info->OpenNumber), ok ? "\n" : "\n\n");
}
