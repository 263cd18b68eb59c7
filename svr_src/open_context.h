// OpenContext: the drive's state for one open, from SyncCreateFile to
// SyncCloseFile. Dokan's per-open Context starts at zero; the first operation
// that needs state creates the record and keeps a pointer to it there, and
// SyncCloseFile releases it.
//
// What the opens of one file share (its bytes, unsaved writes) is not here but
// in the file's open-file record (open_file.h), which the context refers to.
//
// Threads: Dokan calls the operations of one open one after another, so a
// context is never used by two threads at once and has no lock.
#pragma once

#include <cstdint>

#include "platform/dokan/dokan.h"
#include "svr_src/open_file.h"

struct OpenContext {
  uint8_t traced = 0;  // 1 once an entry trace line was written for this open
  OpenFilePtr file;    // the file's shared record; null for directories and
                       // until the open needs it
  // This open wrote or cut the file: its cleanup (the close of a descriptor)
  // commits. Calls by path (a stat, a rename) also run an open and a
  // cleanup, and must not register another open's half-written bytes.
  bool changed = false;
};

// The open's context, or null while its Context is still zero.
OpenContext* FindOpenContext(const DOKAN_FILE_INFO* info);

// The open's context, created (and stored in Context) when there is none.
OpenContext* EnsureOpenContext(DOKAN_FILE_INFO* info);

// The open's file record, taken (one more open of it) at the first need.
OpenFile& OpenFileOf(DOKAN_FILE_INFO* info, const wchar_t* path);

// Ends the open's share of its file record (the last open's end commits what
// is due and removes the temporary file), frees the context and zeroes
// Context. The result of that last commit, else 0.
int ReleaseOpenContext(DOKAN_FILE_INFO* info);
