/*
 * Draws each operation and its arguments once, then applies them to every directory, so that a
 * difference in outcome comes from the file systems and not from the draw. Step picks the
 * operation and OnEach repeats it per directory and hands the outcomes to Compare; reads are
 * compared in Step itself. The first disagreement lands in mismatch_, which ends the loop in Run.
 * Descriptors live in opens_, where fds[i] belongs to dirs_[i].
 */
#include "tests/mount/random_operations.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace nimbora_test {
namespace {

constexpr const char* kNames[] = {"a", "b", "c"};
constexpr size_t kMostOpens = 4;

// A failure comes back as text with its errno, so comparing two strings covers errors as well as
// bytes. A short read shrinks the string, and a read at or past the end gives an empty one.
std::string ReadAt(int fd, size_t size, off_t offset) {
  std::string bytes(size, '\0');
  ssize_t got = pread(fd, bytes.data(), size, offset);
  if (got < 0) return "pread errno " + std::to_string(errno);
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

}  // namespace

RandomOperations::RandomOperations(std::vector<std::string> dirs, uint32_t seed)
    : dirs_(std::move(dirs)), random_(seed) {}

std::string RandomOperations::PathOf(size_t dir, const std::string& name) const {
  return dirs_[dir] + "/" + name;
}

std::string RandomOperations::AnyName() { return kNames[random_() % 3]; }

void RandomOperations::Compare(const std::string& what, const std::vector<long>& results,
                               const std::vector<int>& errors) {
  // Later differences may only follow from the first, so the first is kept.
  if (!mismatch_.empty()) return;
  for (size_t i = 1; i < results.size(); ++i) {
    if (results[i] != results[0] || errors[i] != errors[0]) {
      mismatch_ = what + ": " + std::to_string(results[0]) + " (errno " + std::to_string(errors[0]) +
                  ") against " + std::to_string(results[i]) + " (errno " + std::to_string(errors[i]) + ")";
      return;
    }
  }
}

template <typename Call>
void RandomOperations::OnEach(const std::string& what, Call call) {
  std::vector<long> results;
  std::vector<int> errors;
  for (size_t dir = 0; dir < dirs_.size(); ++dir) {
    errno = 0;
    long result = call(dir);
    results.push_back(result);
    // A successful call may leave any value in errno, so it counts only for a negative result.
    errors.push_back(result < 0 ? errno : 0);
  }
  Compare(what, results, errors);
}

void RandomOperations::CloseOpen(size_t which) {
  OnEach("close", [&](size_t dir) { return static_cast<long>(close(opens_[which].fds[dir])); });
  // Erasing shifts later entries and invalidates references into opens_, so callers must not use
  // theirs afterwards.
  opens_.erase(opens_.begin() + static_cast<long>(which));
}

std::string RandomOperations::Run(int count) {
  for (int i = 0; i < count && mismatch_.empty(); ++i) Step(i);
  while (!opens_.empty()) CloseOpen(opens_.size() - 1);
  // The closes above are compared too, so they can still set mismatch_. It is never cleared: after
  // a disagreement, another Run performs no steps and returns the same text.
  return mismatch_;
}

void RandomOperations::Step(int index) {
  std::string step = "step " + std::to_string(index) + ": ";
  int choice = static_cast<int>(random_() % 100);
  // With nothing open every choice opens, which keeps the modulo below from dividing by zero. With
  // four open, a choice of 5 falls through to a write.
  if (opens_.empty() || (choice < 12 && opens_.size() < kMostOpens)) {
    std::string name = AnyName();
    bool append = random_() % 3 == 0;
    int flags = O_RDWR | O_CREAT | (append ? O_APPEND : 0) | (random_() % 6 == 0 ? O_TRUNC : 0);
    Open open{{}, append};
    bool all = true;
    OnEach(step + "open " + name, [&](size_t dir) {
      int fd = ::open(PathOf(dir, name).c_str(), flags, 0644);
      open.fds.push_back(fd);
      all = all && fd >= 0;
      // Descriptor numbers differ between directories, so only success or failure is compared.
      return static_cast<long>(fd >= 0 ? 0 : -1);
    });
    if (all) {
      opens_.push_back(open);
    } else {
      // An entry in opens_ needs a valid descriptor for each directory, so a partly failed open is
      // undone.
      for (int fd : open.fds) {
        if (fd >= 0) close(fd);
      }
    }
    return;
  }
  size_t which = random_() % opens_.size();
  Open& open = opens_[which];
  if (choice < 45) {
    std::string bytes(1 + random_() % 3000, static_cast<char>('a' + random_() % 26));
    off_t offset = random_() % 12000;
    OnEach(step + "write", [&](size_t dir) {
      int fd = open.fds[dir];
      return static_cast<long>(open.append ? write(fd, bytes.data(), bytes.size())
                                           : pwrite(fd, bytes.data(), bytes.size(), offset));
    });
  } else if (choice < 65) {
    size_t size = 1 + random_() % 6000;
    off_t offset = random_() % 12000;
    std::vector<std::string> seen;
    for (size_t dir = 0; dir < dirs_.size(); ++dir) seen.push_back(ReadAt(open.fds[dir], size, offset));
    for (size_t dir = 1; dir < seen.size() && mismatch_.empty(); ++dir) {
      if (seen[dir] != seen[0]) {
        mismatch_ = step + "pread of " + std::to_string(size) + " at " + std::to_string(offset) +
                    " gave " + std::to_string(seen[dir].size()) + " bytes, expected " +
                    std::to_string(seen[0].size()) + " (or other bytes)";
      }
    }
  } else if (choice < 72) {
    off_t length = random_() % 9000;
    OnEach(step + "ftruncate", [&](size_t dir) { return static_cast<long>(ftruncate(open.fds[dir], length)); });
  } else if (choice < 76) {
    std::string name = AnyName();
    off_t length = random_() % 9000;
    OnEach(step + "truncate " + name,
           [&](size_t dir) { return static_cast<long>(truncate(PathOf(dir, name).c_str(), length)); });
  } else if (choice < 82) {
    std::string from = AnyName();
    // Both names may be equal, or the target may exist and be replaced while descriptors still
    // hold it open.
    std::string to = AnyName();
    OnEach(step + "rename " + from + " " + to, [&](size_t dir) {
      return static_cast<long>(rename(PathOf(dir, from).c_str(), PathOf(dir, to).c_str()));
    });
  } else if (choice < 85) {
    std::string name = AnyName();
    OnEach(step + "unlink " + name, [&](size_t dir) { return static_cast<long>(unlink(PathOf(dir, name).c_str())); });
  } else if (choice < 90) {
    // A child process writes through the inherited descriptor and exits.
    std::string bytes = "child" + std::to_string(index) + "\n";
    OnEach(step + "child write", [&](size_t dir) {
      pid_t child = fork();
      // _exit keeps the child from flushing stdio buffers copied from the parent. Without O_APPEND
      // the bytes go to the file offset shared with the parent, which pwrite and pread never move.
      if (child == 0) _exit(write(open.fds[dir], bytes.data(), bytes.size()) < 0 ? 1 : 0);
      int status = 0;
      waitpid(child, &status, 0);
      return static_cast<long>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    });
  } else if (choice < 94) {
    // The original descriptor stays open and must keep working in later steps.
    OnEach(step + "close of a duplicate", [&](size_t dir) { return static_cast<long>(close(dup(open.fds[dir]))); });
  } else {
    CloseOpen(which);
  }
}

}  // namespace nimbora_test
