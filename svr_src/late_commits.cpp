#include "svr_src/late_commits.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "svr_src/open_file_io.h"

namespace {

struct LateCommits {
  std::mutex lock;
  std::vector<OpenFilePtr> held;
  bool running = false;
};

// Lives for the whole process, so that the thread never outlives it.
LateCommits& Late() {
  static LateCommits* late = new LateCommits;
  return *late;
}

// The records to try now; none (and the thread ends) when nothing is held.
std::vector<OpenFilePtr> TakeHeld() {
  LateCommits& late = Late();
  std::lock_guard<std::mutex> guard(late.lock);
  std::vector<OpenFilePtr> round;
  round.swap(late.held);
  if (round.empty()) late.running = false;
  return round;
}

void RunLateCommits() {
  std::chrono::milliseconds pause = kLateCommitFirstPause;
  for (;;) {
    std::this_thread::sleep_for(pause);
    std::vector<OpenFilePtr> round = TakeHeld();
    if (round.empty()) return;
    std::vector<OpenFilePtr> still;
    for (const OpenFilePtr& file : round) {
      if (CommitHeldOpenFile(file)) still.push_back(file);
    }
    // While the server stays away, it is asked less and less often; once it
    // takes anything, the rest follow soon.
    pause = still.size() < round.size() ? kLateCommitFirstPause : std::min(pause * 2, kLateCommitLongestPause);
    LateCommits& late = Late();
    std::lock_guard<std::mutex> guard(late.lock);
    late.held.insert(late.held.end(), still.begin(), still.end());
  }
}

}  // namespace

void CommitLater(const OpenFilePtr& file) {
  LateCommits& late = Late();
  std::lock_guard<std::mutex> guard(late.lock);
  late.held.push_back(file);
  if (!late.running) {
    late.running = true;
    std::thread(RunLateCommits).detach();
  }
}
