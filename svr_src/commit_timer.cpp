/*
 * Runs deferred commits in order of due time on one detached thread, which is started when work
 * arrives and none runs. RunCommitAt fills the time-ordered table and RunTimer empties it; both
 * use the timer's lock, which is free while a commit runs.
 */
#include "svr_src/commit_timer.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "svr_src/open_file_io.h"

namespace {

struct CommitTimer {
  std::mutex lock;
  std::condition_variable wake;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
  bool running = false;
};

// Lives for the whole process, so that the thread never outlives it.
CommitTimer& Timer() {
  static CommitTimer* timer = new CommitTimer;
  return *timer;
}

void CommitPending(const OpenFilePtr& file) {
  std::lock_guard<std::shared_mutex> guard(file->lock);
  // The record may have been committed since it was scheduled; then nothing is left to do.
  if (file->pending) CommitOpenFileLocked(*file);
}

void RunTimer() {
  CommitTimer& timer = Timer();
  std::unique_lock<std::mutex> lock(timer.lock);
  while (!timer.due.empty()) {
    auto first = timer.due.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // An earlier entry may arrive during the wait, so the loop looks up the first entry again
      // after waking.
      timer.wake.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> commit = std::move(first->second);
    timer.due.erase(first);
    // A commit may itself call RunCommitAt, which takes this lock.
    lock.unlock();
    commit();
    // Drops what the function captured, such as a file reference, before the lock is taken again.
    commit = nullptr;
    lock.lock();
  }
  timer.running = false;
}

}  // namespace

void RunCommitAt(std::chrono::steady_clock::time_point when, std::function<void()> commit) {
  CommitTimer& timer = Timer();
  std::lock_guard<std::mutex> guard(timer.lock);
  timer.due.emplace(when, std::move(commit));
  if (!timer.running) {
    timer.running = true;
    std::thread(RunTimer).detach();
  } else {
    timer.wake.notify_one();
  }
}

void CommitAtWindowEnd(const OpenFilePtr& file, std::chrono::steady_clock::time_point when) {
  RunCommitAt(when, [file] { CommitPending(file); });
}
