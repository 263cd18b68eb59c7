// The content sweep: removes the content files of the finish directory that
// no version of any account references (versions in the recycle bin count as
// references) and that have not changed for a grace period.
//
// Only well-formed content files are candidates: a regular file named by 40
// lower-case hex digits in the directories xx/yy/zz of its own first six
// digits. Beside them, the private copies that clients write before naming
// them are removed once abandoned (IsClientTemporaryName): unchanged for
// longer than both the grace period and kAbandonedTemporarySeconds, which
// a client still writing one, or about to name it, never leaves it. They are
// no content, so no store lock is needed for them: a client that finds its
// copy gone reports that file as not stored. Anything else (a stray name, a
// symbolic link, a directory) is left alone, and no symbolic link is ever
// followed below the finish directory. Digest directories are kept, since a
// client may be about to place a file in one.
//
// A file's age counts from the later of its modification and status-change
// times, so a content placed under its name just now (a rename sets the
// status-change time) is young whatever time stamp its bytes carry.
//
// The decision for each file is made, and the file removed, inside a write
// transaction of the store, after looking at the file again: registrations
// check their content inside their own write transaction, so a registration
// either comes first (the file is referenced and kept) or after (the file is
// gone and the registration is refused as needing an upload); a version
// never loses its content to the sweep. Before its first removal a sweep
// marks in the store that it removes files, and unmarks it at its end
// (BeginContentRemoval, EndContentRemoval), for registrations that look at
// their contents before the write lock. A dry run decides in a read
// transaction and removes nothing.
//
// A store that holds no version at all is taken for another finish
// directory's (a new database, a wrong one): its sweep removes no content,
// and fails with a message, rather than remove every content there is.
//
// One sweep uses its Database alone. A sweep that removes files runs alone
// on a store, among all its servers and commands (Database::TryLockSweep:
// on PostgreSQL an advisory lock, on SQLite a file lock); when another holds
// the lock, the sweep is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vserver/database.h"

// How long a client's private copy stays unchanged before a sweep takes it
// for the leftover of a client that was killed: a day, whatever the grace
// period (a sweep with no grace must not take a copy being written).
constexpr double kAbandonedTemporarySeconds = 86400;

// A client's private copy in the digest directory of `prefix` (its first six
// digits): the content's 40 digits, then ".PID.N.part" (paxload) or
// ".PID.N.partial" (a copy placed from another file system).
bool IsClientTemporaryName(const std::string& name, const std::string& prefix);

struct SweepOptions {
  double grace_seconds = 86400;
  bool dry_run = false;
  // The wall-clock time ages are measured against, in seconds since 1970.
  double now = 0;
  // Asked between directories and batches; true ends the sweep early.
  std::function<bool()> should_stop;
  // Called with no lock held after a batch of candidates is found and before
  // the store is asked about them: the window in which a registration may
  // arrive. For tests that race a registration against the sweep.
  std::function<void()> before_decision;
};

struct SweptFile {
  std::string path;  // finish directory + "/xx/yy/zz/<digest>"
  int64_t size = 0;
};

struct SweepReport {
  int64_t removed_files = 0;  // or, in a dry run, files that would be removed
  int64_t removed_bytes = 0;
  int64_t kept_referenced = 0;  // old enough, but a version references them
  int64_t kept_young = 0;       // changed within the grace period
  int64_t removed_temporaries = 0;  // abandoned private copies (or, in a dry run, that would be)
  int64_t removed_temporary_bytes = 0;
  int64_t errors = 0;           // entries that could not be read or removed
  std::string first_error;
  bool stopped = false;  // should_stop ended the sweep early
  bool skipped = false;  // another sweep of the store was running: nothing done
};

// Sweeps the finish directory; on_removed hears of each content file removed
// (or that would be, in a dry run) once its batch is decided, in path order,
// and of each abandoned private copy as it is removed.
// False with a message when the sweep could not run to its end: the finish
// directory cannot be opened, or the store cannot be read or locked (files
// removed before that stay removed and reported). Errors on single entries
// do not end the sweep; they are counted in the report.
bool SweepContent(Database& db, const std::string& finish_dir, const SweepOptions& options,
                  const std::function<void(const SweptFile&)>& on_removed, SweepReport* report,
                  std::string* error);

// A sweep that died while it removed files (its process killed, its session
// to the store ended) leaves the store's mark of its removals
// (BeginContentRemoval), and registrations then check their contents under
// the write lock until the mark is gone. A sweep removes files only while its
// lock is its own, and stops at its next decision once it is not; so a mark
// that stands unchanged with no sweep holding the lock, at two calls some
// time apart (*seen_before keeps the first sighting between them, -1 for
// none), is a dead sweep's, and is cleared. The next sweep's end clears it
// too. False with a message when the store cannot be read or written; true
// when another sweep holds the lock.
bool ClearDeadSweepsMark(Database& db, int64_t* seen_before, std::string* error);
