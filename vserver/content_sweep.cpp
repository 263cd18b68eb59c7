#include "vserver/content_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "vserver/tree_store.h"

namespace {

// Candidates decided under one write lock: enough to make the lock's cost
// small, few enough that registrations wait only milliseconds for it.
constexpr size_t kBatchSize = 128;
constexpr size_t kDigestHexLength = 40;

// Owns one descriptor. Copying is deleted, since two owners would close the same number twice; a
// negative value from a failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool IsLowerHex(const std::string& text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsDecimal(const std::string& text, size_t begin, size_t end) {
  return end > begin && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                    text.begin() + static_cast<std::ptrdiff_t>(end),
                                    [](char c) { return c >= '0' && c <= '9'; });
}

// Needs a digit that IsLowerHex accepts: 'c' gives 'c' - 'a' + 10 = 12.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Undoes the spelling of ContentFilePath: "3f" becomes 3 * 16 + 15 = 63. It reads digits in pairs,
// so the length must be even.
std::string DigestFromHex(const std::string& hex) {
  std::string digest;
  for (size_t i = 0; i < hex.size(); i += 2) {
    digest += static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
  }
  return digest;
}

double ChangedAt(const struct stat& info) {
  const timespec& newer = (info.st_ctim.tv_sec > info.st_mtim.tv_sec ||
                           (info.st_ctim.tv_sec == info.st_mtim.tv_sec && info.st_ctim.tv_nsec > info.st_mtim.tv_nsec))
                              ? info.st_ctim
                              : info.st_mtim;
  return static_cast<double>(newer.tv_sec) + static_cast<double>(newer.tv_nsec) / 1e9;
}

// The names in a directory, sorted, without "." and "..". 0 or an errno.
int ReadNames(int dir_fd, std::vector<std::string>* names) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and dir_fd
  // stays open for the caller. Both share one read position, so a second call on the same dir_fd
  // would not start from the beginning.
  int copy = dup(dir_fd);
  if (copy < 0) return errno;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int err = errno;
    close(copy);
    return err;
  }
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells the two apart.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->push_back(entry->d_name);
    }
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  closedir(dir);
  std::sort(names->begin(), names->end());
  return err;
}

// A file waiting for its decision. The shared directory descriptor stays open after the walk has
// moved on, and files of one directory share it, until the batch is cleared.
struct Candidate {
  std::shared_ptr<Fd> dir;  // the last-level digest directory
  std::string name;
  std::string path;
};

class Sweep {
 public:
  Sweep(Database& db, const std::string& finish_dir, const SweepOptions& options,
        const std::function<void(const SweptFile&)>& on_removed, SweepReport* report, std::string* error)
      : db_(db), finish_dir_(finish_dir), options_(options), on_removed_(on_removed), report_(*report),
        error_(*error) {}

  bool Run() {
    Fd top(open(finish_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
      error_ = "cannot open the finish directory '" + finish_dir_ + "': " + std::strerror(errno);
      return false;
    }
    bool ok = WalkLevel(top.get(), 0, "") && (report_.stopped || Decide());
    // Once no more files are removed, whatever ended the sweep.
    if (removing_ && !EndContentRemoval(db_) && ok) {
      error_ = "cannot mark the end of the sweep's removals in the store: " + db_.LastError();
      ok = false;
    }
    return ok;
  }

 private:
  bool Stopping() {
    // Once set, stopped stays true, so every level of the recursion unwinds even if the callback
    // later answers false.
    if (options_.should_stop && options_.should_stop()) report_.stopped = true;
    return report_.stopped;
  }

  void NoteError(const std::string& what, int err) {
    ++report_.errors;
    if (report_.first_error.empty()) report_.first_error = what + ": " + std::strerror(err);
  }

  // A file changed exactly grace_seconds ago is already old.
  bool IsOld(const struct stat& info) const { return options_.now - ChangedAt(info) >= options_.grace_seconds; }

  // Goes down the three digest levels; relative is the directory's path
  // below the finish directory ("" or "/xx", "/xx/yy").
  bool WalkLevel(int dir_fd, int level, const std::string& relative) {
    std::vector<std::string> names;
    if (int err = ReadNames(dir_fd, &names)) {
      NoteError("cannot read '" + finish_dir_ + relative + "'", err);
      // True lets the walk go on with the neighbouring directories; an unreadable one costs only
      // its own subtree.
      return true;
    }
    std::string prefix;
    // Collects the digits so far, each level taking three characters: "/3f/a2" yields "3f" at 1
    // and "a2" at 4, so prefix is "3fa2".
    for (size_t i = 1; i < relative.size(); i += 3) prefix += relative.substr(i, 2);
    for (const std::string& name : names) {
      if (Stopping()) return true;
      if (!IsLowerHex(name, 2)) continue;
      // O_NOFOLLOW: a symbolic link in a digest level is not descended into.
      auto sub = std::make_shared<Fd>(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub->get() < 0) {
        // A plain file, a symbolic link or a directory gone since the listing is passed over
        // without counting as an error.
        if (errno != ENOTDIR && errno != ELOOP && errno != ENOENT) {
          NoteError("cannot open '" + finish_dir_ + relative + "/" + name + "'", errno);
        }
        continue;
      }
      // Levels 0 and 1 descend further; at level 2 sub is the last digest directory and prefix +
      // name holds all six leading digits.
      bool ok = level < 2 ? WalkLevel(sub->get(), level + 1, relative + "/" + name)
                          : CollectContents(sub, relative + "/" + name, prefix + name);
      if (!ok) return false;
    }
    return true;
  }

  bool CollectContents(const std::shared_ptr<Fd>& dir, const std::string& relative, const std::string& prefix) {
    std::vector<std::string> names;
    if (int err = ReadNames(dir->get(), &names)) {
      NoteError("cannot read '" + finish_dir_ + relative + "'", err);
      return true;
    }
    for (const std::string& name : names) {
      if (IsClientTemporaryName(name, prefix)) {
        RemoveIfAbandoned(*dir, relative + "/" + name, name);
        continue;
      }
      if (!IsLowerHex(name, kDigestHexLength) || name.compare(0, prefix.size(), prefix) != 0) continue;
      struct stat info;
      if (fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) NoteError("cannot examine '" + finish_dir_ + relative + "/" + name + "'", errno);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      if (!IsOld(info)) {
        ++report_.kept_young;
        continue;
      }
      batch_.push_back({dir, name, finish_dir_ + relative + "/" + name});
      if (batch_.size() >= kBatchSize && !Decide()) return false;
    }
    return true;
  }

  // A client's private copy goes once it is old by both measures; it is no
  // content, so nothing in the store depends on it.
  void RemoveIfAbandoned(const Fd& dir, const std::string& relative, const std::string& name) {
    struct stat info;
    if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) NoteError("cannot examine '" + finish_dir_ + relative + "'", errno);
      return;
    }
    if (!S_ISREG(info.st_mode) || !IsOld(info) || options_.now - ChangedAt(info) < kAbandonedTemporarySeconds) return;
    if (!options_.dry_run && unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno != ENOENT) NoteError("cannot remove '" + finish_dir_ + relative + "'", errno);
      return;
    }
    ++report_.removed_temporaries;
    report_.removed_temporary_bytes += info.st_size;
    if (on_removed_) on_removed_({finish_dir_ + relative, static_cast<int64_t>(info.st_size)});
  }

  // Decides the batch: each candidate is looked at again and asked about in
  // one transaction, which in a real sweep holds the store's write lock, so
  // no registration can check a content between the answer and the removal.
  bool Decide() {
    if (batch_.empty()) return true;
    if (options_.before_decision) options_.before_decision();
    std::vector<SweptFile> removed;
    for (;;) {
      const DecisionOutcome outcome = DecideOnce(&removed);
      if (outcome == DecisionOutcome::kFailed) return false;
      if (outcome == DecisionOutcome::kDone) break;
      // Registrations that looked at their contents before taking the
      // write lock learn from the count, committed before any removal, that
      // one may be gone (LookedAheadStands); then the batch is decided anew.
      if (!BeginContentRemoval(db_)) {
        error_ = "cannot mark the sweep's removals in the store: " + db_.LastError();
        return false;
      }
      removing_ = true;
    }
    batch_.clear();
    for (const SweptFile& file : removed) {
      ++report_.removed_files;
      report_.removed_bytes += file.size;
      if (on_removed_) on_removed_(file);
    }
    return true;
  }

  enum class DecisionOutcome { kDone, kFailed, kMarkRemovalFirst };

  // Before a sweep's first removal: whether the store holds any version at
  // all. One that holds none while the finish directory holds contents is
  // not this finish directory's store (a new database, a wrong --data or
  // --database, a cut backup restored): sweeping by it would remove every
  // content the real store refers to, so nothing is removed. False with a
  // message then, or when the store cannot be read.
  bool StoreHoldsVersions() {
    Statement* query = db_.Prepare("SELECT EXISTS(SELECT 1 FROM versions)");
    if (!query || query->Step() != kStepRow) {
      error_ = "cannot query the store: " + db_.LastError();
      return false;
    }
    const bool any = query->Int(0) != 0;
    query->Reset();
    if (!any) {
      error_ = "the store holds no version while the finish directory holds contents: it is not this finish "
               "directory's store (a new database, or the wrong one?); nothing was removed";
    }
    return any;
  }

  // One decision of the batch, which removes nothing and changes nothing in
  // the store: the write transaction only holds the write lock.
  DecisionOutcome DecideOnce(std::vector<SweptFile>* removed) {
    const SweepReport before = report_;
    Transaction transaction(db_, options_.dry_run ? TransactionKind::kRead : TransactionKind::kWrite);
    if (!transaction.began()) {
      error_ = "cannot begin a transaction of the store: " + db_.LastError();
      return DecisionOutcome::kFailed;
    }
    // A sweep whose session with the store ended, or whose lock file was
    // removed, has lost the lock: another sweep may run and unmark the
    // store meanwhile.
    if (!options_.dry_run && !db_.HoldsSweepLock()) {
      error_ = "the sweep lock was lost (the session to the store ended, or its lock file was removed); "
               "the sweep stops";
      return DecisionOutcome::kFailed;
    }
    for (const Candidate& candidate : batch_) {
      struct stat info;
      if (fstatat(candidate.dir->get(), candidate.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) NoteError("cannot examine '" + candidate.path + "'", errno);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      if (!IsOld(info)) {
        ++report_.kept_young;  // placed again since the walk saw it
        continue;
      }
      Statement* query = db_.Prepare("SELECT EXISTS(SELECT 1 FROM versions WHERE hash = ?)");
      if (!query) {
        error_ = "cannot query the store: " + db_.LastError();
        return DecisionOutcome::kFailed;
      }
      query->BindBlob(1, DigestFromHex(candidate.name));
      if (query->Step() != kStepRow) {
        error_ = "cannot query the store: " + db_.LastError();
        return DecisionOutcome::kFailed;
      }
      bool referenced = query->Int(0) != 0;
      query->Reset();
      if (referenced) {
        ++report_.kept_referenced;
        continue;
      }
      if (!options_.dry_run && !removing_) {
        report_ = before;  // the next attempt counts it all again
        if (!StoreHoldsVersions()) return DecisionOutcome::kFailed;
        return DecisionOutcome::kMarkRemovalFirst;
      }
      if (!options_.dry_run && unlinkat(candidate.dir->get(), candidate.name.c_str(), 0) != 0) {
        if (errno != ENOENT) NoteError("cannot remove '" + candidate.path + "'", errno);
        continue;
      }
      removed->push_back({candidate.path, static_cast<int64_t>(info.st_size)});
    }
    transaction.Commit();
    return DecisionOutcome::kDone;
  }

  Database& db_;
  const std::string& finish_dir_;
  const SweepOptions& options_;
  const std::function<void(const SweptFile&)>& on_removed_;
  SweepReport& report_;
  std::string& error_;
  std::vector<Candidate> batch_;
  // Whether the store's count says that this sweep removes files.
  bool removing_ = false;
};

}  // namespace

bool IsClientTemporaryName(const std::string& name, const std::string& prefix) {
  if (name.size() <= kDigestHexLength || name[kDigestHexLength] != '.' ||
      !IsLowerHex(name.substr(0, kDigestHexLength), kDigestHexLength) || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  std::string ending;
  for (const char* suffix : {".part", ".partial"}) {
    const size_t length = std::strlen(suffix);
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) ending = suffix;
  }
  if (ending.empty()) return false;
  // ".PID.N" between the digits and the ending.
  const size_t end = name.size() - ending.size();
  const size_t dot = name.find('.', kDigestHexLength + 1);
  return dot < end && IsDecimal(name, kDigestHexLength + 1, dot) && IsDecimal(name, dot + 1, end);
}

bool SweepContent(Database& db, const std::string& finish_dir, const SweepOptions& options,
                  const std::function<void(const SweptFile&)>& on_removed, SweepReport* report,
                  std::string* error) {
  *report = SweepReport();
  // A dry run neither takes the sweep lock nor is skipped because of it.
  bool locked = !options.dry_run;
  if (locked && !db.TryLockSweep()) {
    // Being skipped is a success, so callers tell it apart only by this flag.
    report->skipped = true;
    return true;
  }
  // The Sweep is a temporary, so its remaining directory descriptors are closed before the lock is
  // released.
  bool ok = Sweep(db, finish_dir, options, on_removed, report, error).Run();
  if (locked) db.UnlockSweep();
  return ok;
}

bool ClearDeadSweepsMark(Database& db, int64_t* seen_before, std::string* error) {
  const int64_t seen = *seen_before;
  *seen_before = -1;
  if (!db.TryLockSweep()) return true;
  int64_t count;
  bool ok = ReadSweepCount(db, &count);
  if (!ok) {
    *error = "cannot read the store's count of sweeps: " + db.LastError();
  } else if (count % 2 != 0 && count != seen) {
    *seen_before = count;
  } else if (count % 2 != 0 && !EndContentRemoval(db)) {
    *error = "cannot clear the mark of a sweep that ended early: " + db.LastError();
    ok = false;
  }
  db.UnlockSweep();
  return ok;
}
