// Commits put off by the coalescing window: a flush that comes less than
// kCommitWindow after a record's last commit marks the record pending, and
// one background thread commits it when the window ends (unless its last
// close committed it first). A burst of closes of one file (a log written by
// many short child processes) so costs one commit per window, not one per
// close.
//
// Threads: CommitAtWindowEnd may be called from any thread; the background
// thread runs while commits are waiting and ends when none is left.
#pragma once

#include <chrono>

#include "svr_src/open_file.h"

constexpr std::chrono::milliseconds kCommitWindow{1000};

// Commits file at `when` if it is still pending then.
void CommitAtWindowEnd(const OpenFilePtr& file, std::chrono::steady_clock::time_point when);
