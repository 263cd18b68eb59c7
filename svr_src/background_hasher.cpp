/*
 * Advances the digests of queued files on one detached thread. QueueForHashingLocked adds a record
 * and starts the thread if none runs; RunHasher takes records in order and gives each one bounded
 * pass, and HashPass puts the record back while enough bytes remain. The record's lock is taken
 * before the queue's, never the other way round.
 */
#include "svr_src/background_hasher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace {

// The most one pass hashes, so that a writer's commit never waits long for it.
constexpr int64_t kPassBytes = 64 << 20;
constexpr DWORD kReadChunk = 1 << 20;

struct BackgroundHasher {
  std::mutex lock;
  std::deque<OpenFilePtr> queue;
  bool running = false;
};

// Lives for the whole process, so that the thread never outlives it.
BackgroundHasher& Hasher() {
  static BackgroundHasher* hasher = new BackgroundHasher;
  return *hasher;
}

void HashPass(const OpenFilePtr& file) {
  std::unique_lock<std::shared_mutex> guard(file->lock);
  // Cleared before the checks, so a writer can queue the record again while this pass is reading.
  file->hashQueued = false;
  if (!file->hashValid || file->hashing || !IsUsableHandle(file->temp) ||
      file->size - file->hashed < kBackgroundHashMinimum) {
    return;
  }
  const uint64_t generation = file->hashGeneration;
  const int64_t start = file->hashed;
  const int64_t end = std::min(file->size, start + kPassBytes);
  // The pass works on a copy, so an abandoned one leaves the record's digest untouched.
  Sha1Context hash = file->hash;
  HANDLE temp = file->temp;
  file->hashing = true;
  guard.unlock();

  std::vector<char> buffer(kReadChunk);
  int64_t at = start;
  while (at < end) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<int64_t>(kReadChunk, end - at));
    // A failed read or an early end of file leaves at short of end, and the pass is then discarded
    // below.
    if (!ReadFileAt(temp, buffer.data(), want, at, &got) || got == 0) break;
    Sha1Update(&hash, buffer.data(), got);
    at += got;
  }

  guard.lock();
  file->hashing = false;
  file->hashingEnded.notify_all();
  if (at == end && file->hashValid && file->hashGeneration == generation && file->hashed == start) {
    file->hash = hash;
    file->hashed = end;
    // With 100 MiB unhashed, the first pass takes 64 MiB; the 36 MiB left exceed the 4 MiB
    // minimum, so the record goes to the back of the queue.
    if (file->size - file->hashed >= kBackgroundHashMinimum) QueueForHashingLocked(file);
  }
}

void RunHasher() {
  BackgroundHasher& hasher = Hasher();
  std::unique_lock<std::mutex> lock(hasher.lock);
  while (!hasher.queue.empty()) {
    OpenFilePtr file = std::move(hasher.queue.front());
    hasher.queue.pop_front();
    // The queue lock is dropped because HashPass takes the record's lock and may queue the record
    // again, which needs this lock.
    lock.unlock();
    HashPass(file);
    // Releases the reference while the queue lock is free, as it may be the last one.
    file.reset();
    lock.lock();
  }
  // Cleared under the lock that showed the queue empty, so a record added later starts a new
  // thread.
  hasher.running = false;
}

}  // namespace

void QueueForHashingLocked(const OpenFilePtr& file) {
  if (file->hashQueued) return;
  file->hashQueued = true;
  BackgroundHasher& hasher = Hasher();
  std::lock_guard<std::mutex> guard(hasher.lock);
  hasher.queue.push_back(file);
  if (!hasher.running) {
    hasher.running = true;
    std::thread(RunHasher).detach();
  }
}

void WaitForHashingLocked(OpenFile& file) {
  // The wait releases file.lock while it sleeps, so callers must recheck what they read from the
  // record before.
  file.hashingEnded.wait(file.lock, [&] { return !file.hashing; });
}
