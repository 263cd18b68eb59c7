#include "vserver/database_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vserver/disk_flush.h"

namespace {

// Attempts of a backup step that found the source locked (a checkpoint that
// truncates the log, or a writer in rollback mode), 50 ms apart.
constexpr int kBusyAttempts = 600;

std::string SqliteError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Runs the whole copy into the open destination connection.
bool CopyPages(sqlite3* source, sqlite3* target, std::string* error) {
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (!backup) {
    *error = "cannot start the copy: " + SqliteError(target);
    return false;
  }
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    // All pages in one step: one read transaction, so one consistent state.
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(50);
  }
  int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    *error = std::string("copying the pages failed: ") + sqlite3_errstr(rc);
    return false;
  }
  if (finish != SQLITE_OK) {
    *error = "finishing the copy failed: " + SqliteError(target);
    return false;
  }
  return true;
}

bool ExecOn(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = std::string(sql) + ": " + (message ? message : SqliteError(db));
  sqlite3_free(message);
  return false;
}

// The copy: page copy, then a file of its own (no log file needed to read it)
// that passes SQLite's quick check, synchronised to the disk.
bool FillCopy(sqlite3* source, const std::string& destination, std::string* error) {
  sqlite3* target = nullptr;
  int rc = sqlite3_open_v2(destination.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  bool ok = rc == SQLITE_OK;
  if (!ok) *error = "cannot open the copy: " + SqliteError(target);
  ok = ok && CopyPages(source, target, error);
  ok = ok && ExecOn(target, "PRAGMA journal_mode=DELETE", error);
  ok = ok && ExecOn(target, "PRAGMA synchronous=FULL", error);
  if (ok) {
    sqlite3_stmt* check = nullptr;
    ok = sqlite3_prepare_v2(target, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
         sqlite3_step(check) == SQLITE_ROW &&
         std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
    if (!ok) *error = "the copy fails SQLite's quick check";
    sqlite3_finalize(check);
  }
  if (sqlite3_close(target) != SQLITE_OK && ok) {
    *error = "closing the copy failed";
    ok = false;
  }
  return ok;
}

// Gives the file at from the name to as well, failing with EEXIST when to
// exists in any form: a hard link, or where the file system has none, a
// rename that never replaces.
bool NameWithoutReplacing(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

bool BackupDatabase(const std::string& source_path, const std::string& destination, std::string* error) {
  struct stat info;
  if (lstat(destination.c_str(), &info) == 0) {
    *error = "'" + destination + "' exists; a backup never overwrites a file";
    return false;
  }
  // The source must be there already: never made by a backup.
  sqlite3* source = nullptr;
  if (sqlite3_open_v2(source_path.c_str(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open the database " + source_path + ": " + SqliteError(source);
    sqlite3_close(source);
    return false;
  }
  sqlite3_busy_timeout(source, 30000);

  // The copy is made under a private name of its own beside destination
  // (mkstemp: 0600, never anyone else's file; the journal SQLite keeps
  // beside it while copying gets the same mode), and takes destination's
  // name only once whole: a backup killed or failing half-way leaves no file
  // under that name that a restore would take for an empty store.
  std::string partial = destination + ".partial-XXXXXX";
  int fd = mkstemp(partial.data());
  if (fd < 0) {
    *error = "cannot create a file beside '" + destination + "': " + std::strerror(errno);
    sqlite3_close(source);
    return false;
  }
  close(fd);
  bool ok = FillCopy(source, partial, error);
  sqlite3_close(source);
  ok = ok && SyncFile(partial, error);
  if (ok && !NameWithoutReplacing(partial, destination)) {
    *error = errno == EEXIST ? "'" + destination + "' exists; a backup never overwrites a file"
                             : "cannot name the copy '" + destination + "': " + std::strerror(errno);
    ok = false;
  }
  unlink(partial.c_str());
  unlink((partial + "-journal").c_str());
  ok = ok && SyncDirectoryOf(destination, error);
  return ok;
}
