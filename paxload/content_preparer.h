// Preparing files' contents ahead of their registration: threads of their
// own hash the files the walk will register next and place their contents in
// the finish directory, while the walk's thread waits for the server's
// replies. Results are taken in any order by their tickets.
//
// Threads: Submit, Start and Take are called by the walk's thread only; the
// preparing threads (one a processor, at most kMaxPreparingThreads) touch
// only local files and the debug log, and may finish files out of order.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mybase/sha1.h"
#include "paxload/content_copy.h"

// One file to prepare: the entry `rawName` of the open listing `listingFd`
// (open until its result is taken), whose full path is `path`, as listed.
struct PrepareJob {
  int listingFd = -1;
  std::string rawName;
  std::wstring path;
  LocalFileStamp stamp{};
};

// What preparing a file gave: its digest and content path, and the private
// copy of its bytes that is to take the content name (l_NameContents), empty
// when the content file was there already. ok is false when the file could
// not be hashed or its content not written (traced); `error` says why, as
// l_Copy2Finish does.
struct PreparedContent {
  bool ok = false;
  int error = 0;
  uint8_t digest[kSha1DigestSize] = {};
  std::wstring contentPath;
  std::string privatePath;
};

// Files up to this size are read whole once, then hashed and copied from
// memory: a third of the calls a separate hash and copy make.
constexpr uint64_t kWholeReadLimit = 1 << 20;

// Prepares one file on the calling thread; `buffer` holds a small file's
// bytes and is reused from call to call.
PreparedContent l_PrepareContent(const PrepareJob& job, const wchar_t* finishDirectory, size_t finishLength,
                                 std::vector<char>* buffer);

class ContentPreparer {
 public:
  ContentPreparer(const wchar_t* finishDirectory, size_t finishLength);
  ~ContentPreparer();  // finishes what was submitted, then ends the thread
  ContentPreparer(const ContentPreparer&) = delete;
  ContentPreparer& operator=(const ContentPreparer&) = delete;

  // Queues a file; its result is taken once with the returned ticket. The
  // preparing thread takes up queued files after Start or Take, so that a
  // batch of submissions wakes it once.
  uint64_t Submit(PrepareJob job);
  void Start();
  // Waits for the result of a submitted file.
  PreparedContent Take(uint64_t ticket);

 private:
  void Run();
  // Whether the waiting Take should be woken now. Called under the lock.
  bool TakerMayGo() const;

  static constexpr unsigned kMaxPreparingThreads = 4;

  const wchar_t* finishDirectory_;
  size_t finishLength_;
  std::mutex lock_;
  std::condition_variable workAdded_;
  std::condition_variable resultAdded_;
  unsigned idleThreads_ = 0;   // preparing threads waiting for work
  bool takerWaiting_ = false;  // Take waits for a result
  uint64_t takerTicket_ = 0;    // the result Take waits for
  uint64_t awaitedTicket_ = 0;  // and the one it would like done as well
  static constexpr uint64_t kResultsPerWake = 16;
  std::deque<std::pair<uint64_t, PrepareJob>> queue_;
  std::map<uint64_t, PreparedContent> done_;
  uint64_t nextTicket_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};
