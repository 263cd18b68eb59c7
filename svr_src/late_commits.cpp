#include "svr_src/late_commits.h"

#include <algorithm>

#include "svr_src/commit_timer.h"
#include "svr_src/open_file_io.h"

namespace {

// One more commit of the held record after pause; while it stays held, the
// next waits twice as long (at most kLateCommitLongestPause).
void CommitAfter(const OpenFilePtr& file, std::chrono::milliseconds pause) {
  RunCommitAt(std::chrono::steady_clock::now() + pause, [file, pause] {
    if (CommitHeldOpenFile(file)) CommitAfter(file, std::min(pause * 2, kLateCommitLongestPause));
  });
}

}  // namespace

void CommitLater(const OpenFilePtr& file) { CommitAfter(file, kLateCommitFirstPause); }
