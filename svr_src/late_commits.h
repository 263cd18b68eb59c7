// Commits that a last close could not make for a reason that may pass: the
// server could not take the version then (it could not be reached, the drive
// waited for it, or could not store anything, its storage failed), or the
// finish directory could not take the content (full, or failing for a while,
// as a network file system may). Dropping the record would lose its bytes
// without a word to programs that ignore close errors (a shell redirect, a
// process that simply exits), so the close leaves the record held by the
// drive and hands it here. The commit timer's thread (commit_timer.h)
// commits the record again after a pause, which doubles from
// kLateCommitFirstPause up to kLateCommitLongestPause while the cause lasts,
// until the server stores it, it loses its name (nothing is left to store),
// a refusal that stands ends it, or the mount ends (FinishOpenFiles makes the
// last attempt).
//
// Meanwhile the record stays the file's linked record: opens of its path
// share it and read its bytes, a rename moves it (its version is registered
// under the new name), an unlink ends it.
//
// Threads: CommitLater may be called from any thread.
#pragma once

#include <chrono>

#include "svr_src/open_file.h"

constexpr std::chrono::milliseconds kLateCommitFirstPause{2000};
constexpr std::chrono::milliseconds kLateCommitLongestPause{30000};

// Commits the held record again later (CommitHeldOpenFile), until it is no
// longer held.
void CommitLater(const OpenFilePtr& file);
