// The background hasher: one thread that moves open files' running digests
// on behind their writers. A write that continues the file at its end leaves
// the new bytes unhashed; once enough of them gather, the record is queued
// here, and the thread reads them back (from the page cache) and hashes them
// while the writer goes on, so that hashing and writing share the machine's
// cores and a commit finds the digest (nearly) complete.
//
// A pass reads temp without the record's lock: it snapshots the digest and
// hashGeneration under the lock, sets `hashing` (closers of temp wait for it
// to end), reads and hashes, and keeps its result only when neither the
// generation nor the hashed length changed meanwhile.
//
// Threads: QueueForHashing may be called from any thread with the record's
// lock held; the thread runs while records wait and ends when none is left.
#pragma once

#include <cstdint>

#include "svr_src/open_file.h"

// Unhashed bytes at the end of a file that make it worth a background pass.
constexpr int64_t kBackgroundHashMinimum = 4 << 20;

// Queues file for a background pass unless it is queued already. Caller
// holds file->lock.
void QueueForHashingLocked(const OpenFilePtr& file);

// Waits until no background pass reads temp. Caller holds file.lock.
void WaitForHashingLocked(OpenFile& file);
