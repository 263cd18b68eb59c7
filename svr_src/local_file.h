// The one local file of an open: the content file of the file's latest
// version (for reading) or the drive path's temporary file (for writing).
// These helpers put the right file behind OpenContext::handle.
//
// The temporary file is started afresh by the first write (or truncation) of
// an open: empty when the open created or truncated the file, otherwise as a
// copy of the file's current content, so that changing a few bytes keeps the
// rest. Bytes left there by an earlier failed cleanup are never picked up.
//
// Threads: called by the operations of one open, one at a time.
#pragma once

#include <string>

#include "svr_src/open_context.h"

// Makes the handle the temporary file, open for reading and writing. A content
// file handle is closed first. 0; -6 when the temporary file cannot be made or
// opened (GetLastError tells why); -206 when its path would be too long; the
// failure of finding the current content (-1, -2, -6) when a copy was needed.
int UseTemporaryFile(OpenContext* context, const wchar_t* path);

// Makes the handle the file to read from when there is none: the temporary
// file once this open has started one, else the latest content file (one
// FileAllVersion request). 0; -2 the file is unknown, deleted or moved; -1 the
// request failed; -6 the local file cannot be opened.
int UseReadableFile(OpenContext* context, const wchar_t* path);

// The finish-directory path of the latest content of a known file. 0, -1, -2.
int LatestContentPath(const wchar_t* path, std::wstring* contentPath);
