// OpenContext: the drive's state for one open, from SyncCreateFile to
// SyncCloseFile. Dokan's per-open Context starts at zero; the first operation
// that needs state creates the record and keeps a pointer to it there, and
// SyncCloseFile releases it (closing its local file).
//
// Threads: Dokan calls the operations of one open one after another, so a
// record is never used by two threads at once and has no lock. Two opens of
// one drive path share its temporary file: every handle to a temporary file is
// counted in g_tempHolders (drive_globals.h), so that cleanup can tell whether
// another open may still write the file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dokan/dokan.h"
#include "platform/handle.h"

// Value of `written` once a write into the temporary file succeeded.
constexpr uint8_t kWrittenMark = 2;

struct OpenContext {
  uint8_t traced = 0;   // 1 once an entry trace line was written for this open
  uint8_t written = 0;  // kWrittenMark once a write succeeded; never reset
  HANDLE handle = nullptr;  // the open's one local file, or none
  // Path of the temporary file behind handle, counted in g_tempHolders; empty
  // when handle is not a temporary file.
  std::wstring heldTempPath;

  bool handleIsTemp = false;  // handle is the temporary file, not a content file
  bool tempStarted = false;   // this open has started its temporary file afresh
  // The open created the file or truncated it: its temporary file starts
  // empty instead of as a copy of the current content.
  bool startEmpty = false;
  // The content was cut (truncating open, set end of file): cleanup registers
  // a new version even when nothing was written.
  bool truncated = false;
};

// The open's record, or null while its Context is still zero.
OpenContext* FindOpenContext(const DOKAN_FILE_INFO* info);

// The open's record, created (and stored in Context) when there is none.
OpenContext* EnsureOpenContext(DOKAN_FILE_INFO* info);

// Makes handle, just opened on the temporary file at tempPath, the record's
// local file and counts it as a holder of that file. The caller holds
// g_tempHoldersLock and has closed the record's previous handle.
void HoldTemporaryFile(OpenContext* context, HANDLE handle, const std::wstring& tempPath);

// How many opens other than this one hold the temporary file at tempPath. The
// caller holds g_tempHoldersLock.
int OtherTemporaryHolders(const OpenContext* context, const std::wstring& tempPath);

// Closes the record's local file if it has one (and drops its hold on a
// temporary file). Takes g_tempHoldersLock when there is a hold to drop.
void CloseOpenHandle(OpenContext* context);

// CloseOpenHandle for a caller that already holds g_tempHoldersLock.
void CloseOpenHandleLocked(OpenContext* context);

// Closes the local file, frees the record and zeroes Context.
void ReleaseOpenContext(DOKAN_FILE_INFO* info);
