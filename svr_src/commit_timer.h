// The drive's one thread for commits made later. Two kinds use it:
//   - commits put off by the coalescing window: a flush that comes less than
//     kCommitWindow after a record's last commit marks the record pending, and
//     the record is committed when the window ends (unless its last close
//     committed it first). A burst of closes of one file (a log written by
//     many short child processes) so costs one commit per window, not one per
//     close, and so does a shell's line-by-line `echo >&3` to a descriptor
//     it keeps;
//   - commits of records the drive holds after their last close could not
//     commit (late_commits.h).
//
// Threads: RunCommitAt and CommitAtWindowEnd may be called from any thread,
// also from a commit the timer runs; the background thread runs while commits
// are waiting and ends when none is left.
#pragma once

#include <chrono>
#include <functional>

#include "svr_src/open_file.h"

constexpr std::chrono::milliseconds kCommitWindow{1000};

// Runs commit on the timer's thread at `when` (or as soon after as the
// commits due before it allow).
void RunCommitAt(std::chrono::steady_clock::time_point when, std::function<void()> commit);

// Commits file at `when` if it is still pending then.
void CommitAtWindowEnd(const OpenFilePtr& file, std::chrono::steady_clock::time_point when);
