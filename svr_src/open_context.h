// OpenContext: the drive's state for one open, from SyncCreateFile to
// SyncCloseFile. Dokan's per-open Context starts at zero; the first operation
// that needs state creates the record and keeps a pointer to it there, and
// SyncCloseFile releases it (closing its local file).
//
// Threads: Dokan calls the operations of one open one after another, so a
// record is never used by two threads at once and has no lock.
#pragma once

#include <cstdint>

#include "platform/dokan/dokan.h"
#include "platform/handle.h"

// Value of `written` once a write into the temporary file succeeded.
constexpr uint8_t kWrittenMark = 2;

struct OpenContext {
  uint8_t traced = 0;   // 1 once an entry trace line was written for this open
  uint8_t written = 0;  // kWrittenMark once a write succeeded; never reset
  HANDLE handle = nullptr;  // the open's one local file, or none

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

// Closes the record's local file if it has one.
void CloseOpenHandle(OpenContext* context);

// Closes the local file, frees the record and zeroes Context.
void ReleaseOpenContext(DOKAN_FILE_INFO* info);
