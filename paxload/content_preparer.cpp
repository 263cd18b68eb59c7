#include "paxload/content_preparer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mybase/debuglog.h"
#include "paxload/console_text.h"

namespace {

// Reads a small file whole through one descriptor. 0, or the error; the
// state after the read must still be the listed one (kChangedWhileRead).
int l_ReadWhole(const PrepareJob& job, std::vector<char>* bytes) {
  const int fd = openat(job.listingFd, job.rawName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const size_t size = static_cast<size_t>(job.stamp.size);
  bytes->resize(size);
  int error = 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = read(fd, bytes->data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : kChangedWhileRead;  // unreadable, or shorter than listed
      break;
    }
    done += static_cast<size_t>(n);
  }
  struct stat st;
  if (error == 0 && fstat(fd, &st) != 0) error = errno;
  if (error == 0 && !SameFileState(StampFromStat(st), job.stamp)) error = kChangedWhileRead;
  close(fd);
  return error;
}

// Hashes a larger file where it lies. 0, or the error; the file must still be
// in its listed state afterwards (kChangedWhileRead).
int l_HashInPlace(const PrepareJob& job, uint8_t digest[kSha1DigestSize]) {
  errno = 0;
  // Without an errno it found a directory, or another size than it began with.
  if (!HashFile(job.path.c_str(), digest, nullptr)) return errno != 0 ? errno : kChangedWhileRead;
  struct stat after;
  if (lstat(NarrowText(job.path).c_str(), &after) != 0) return errno;
  return SameFileState(StampFromStat(after), job.stamp) ? 0 : kChangedWhileRead;
}

}  // namespace

PreparedContent l_PrepareContent(const PrepareJob& job, const wchar_t* finishDirectory, size_t finishLength,
                                 std::vector<char>* buffer) {
  PreparedContent result;
  const bool small = static_cast<uint64_t>(job.stamp.size) <= kWholeReadLimit;
  // The digest is only the file's when the file did not change while hashed.
  // A small file's copy is written from the very bytes hashed; a larger one
  // is read again for its copy, which l_Copy2Finish checks against the digest.
  result.error = small ? l_ReadWhole(job, buffer) : l_HashInPlace(job, result.digest);
  if (result.error != 0) {
    DebugLogW("upload_all", 135, L"Sha1 computaton for '%ls' failure\n", job.path.c_str());
    return result;
  }
  // A buffer that never held a byte has no storage: an empty file's bytes
  // are then the empty text, never a null pointer.
  static constexpr char kNoBytes[] = "";
  const char* bytes = buffer->empty() ? kNoBytes : buffer->data();
  if (small) HashBuffer(bytes, static_cast<int32_t>(buffer->size()), result.digest);
  l_ContentPath(finishDirectory, result.digest, &result.contentPath);  // fits: checked before the walk
  result.error = small ? l_PlaceContent(bytes, buffer->size(), job.path.c_str(), result.contentPath.c_str(),
                                        finishLength, &result.privatePath)
                       : l_Copy2Finish(job.path.c_str(), result.contentPath.c_str(), finishLength, job.stamp,
                                       result.digest, &result.privatePath);
  result.ok = result.error == 0;
  return result;
}

ContentPreparer::ContentPreparer(const wchar_t* finishDirectory, size_t finishLength)
    : finishDirectory_(finishDirectory), finishLength_(finishLength) {
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPreparingThreads);
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back(&ContentPreparer::Run, this);
  } catch (const std::system_error&) {
    if (threads_.empty()) throw;  // the caller prepares in turn; fewer threads do as well
  }
}

ContentPreparer::~ContentPreparer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  workAdded_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

uint64_t ContentPreparer::Submit(PrepareJob job) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t ticket = nextTicket_++;
  queue_.emplace_back(ticket, std::move(job));
  return ticket;
}

void ContentPreparer::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (idleThreads_ > 0 && !queue_.empty()) workAdded_.notify_all();
}

bool ContentPreparer::TakerMayGo() const {
  return takerWaiting_ && done_.count(takerTicket_) != 0 && (done_.count(awaitedTicket_) != 0 || queue_.empty());
}

PreparedContent ContentPreparer::Take(uint64_t ticket) {
  std::unique_lock<std::mutex> hold(lock_);
  if (idleThreads_ > 0 && !queue_.empty()) workAdded_.notify_all();
  if (done_.count(ticket) == 0) {
    // Caught up with the preparing threads: wait for a few results at once,
    // so that the threads do not wake each other for every file.
    takerTicket_ = ticket;
    awaitedTicket_ = std::min(ticket + kResultsPerWake - 1, nextTicket_ - 1);
    takerWaiting_ = true;
    resultAdded_.wait(hold, [&] { return done_.count(ticket) != 0; });
    takerWaiting_ = false;
  }
  auto found = done_.find(ticket);
  PreparedContent result = std::move(found->second);
  done_.erase(found);
  return result;
}

void ContentPreparer::Run() {
  std::vector<char> buffer;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idleThreads_;
    workAdded_.wait(hold, [&] { return ending_ || !queue_.empty(); });
    --idleThreads_;
    if (queue_.empty()) return;  // ending, with nothing left
    std::pair<uint64_t, PrepareJob> next = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    PreparedContent result = l_PrepareContent(next.second, finishDirectory_, finishLength_, &buffer);
    hold.lock();
    done_[next.first] = std::move(result);
    if (TakerMayGo()) resultAdded_.notify_one();
  }
}
