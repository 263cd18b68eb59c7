// The call trace of the drive's file-system operations, written only when
// debugging is on (/d): an entry line for listings and moves, and the
// argument and result lines of SyncCreateFile for an open that a traced
// operation has marked. Lines go to standard output and to the debug file
// (mybase/debuglog.h, which also carries the located log lines).
//
// Threads: any worker thread. Each line is formatted whole before it is
// written; the thread tag is one shared value (the thread that last began an
// open), as the lines are meant to show.
#pragma once

#include "mybase/debuglog.h"
#include "platform/dokan/dokan.h"

// First call of every traced operation. For an open whose Context is still
// zero it records the thread tag and uses the prefix "BEGIN:" (a tab
// otherwise); only operations whose name holds "Find" or "MoveFile" write a
// line, and they mark the open as traced.
void TraceEnter(const char* operation, const wchar_t* path, DOKAN_FILE_INFO* info);

// SyncCreateFile's arguments, for a traced open only.
void TraceCreate(const char* operation, const wchar_t* path, DOKAN_FILE_INFO* info,
                 DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                 DWORD flagsAndAttributes);

// SyncCreateFile's result, for a traced open only: "OK" for 0, else "FAIL".
void TraceResult(const char* operation, const wchar_t* path, DOKAN_FILE_INFO* info, int result);
