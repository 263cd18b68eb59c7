// Whole-file copies inside the drive: a copy of all of one open file into
// another, empty one (what `cp` asks of the kernel with copy_file_range) is
// made by registering the source's stored content under the target's path.
// No byte is read or written and nothing is added to the finish directory.
//
// Only copies whose answer is exact are made this way: the source's bytes
// are a stored version (no unsaved writes), the copy starts at the first
// byte of both files, covers the whole source, and the target is empty.
// Anything else is refused as not supported, and the caller copies through
// reads and writes.
//
// Threads: takes both records' locks (together, so that two copies in
// opposite directions cannot wait on each other), then g_namespaceLock
// shared, as a commit does.
#pragma once

#include <cstdint>

#include "svr_src/open_file.h"

// Copies length bytes of source from sourceOffset to target at
// targetOffset. 0 with *copied (0 when sourceOffset is at or past the end of
// the source); -50 (not supported) when the copy cannot be made without
// moving bytes; another negated error when the registration failed (the
// target is unchanged then).
int CopyOpenFile(OpenFile& source, OpenFile& target, int64_t sourceOffset, int64_t targetOffset,
                 int64_t length, int64_t* copied);
