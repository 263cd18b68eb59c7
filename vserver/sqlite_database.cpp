#include "vserver/sqlite_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// How long a connection waits for another one's write lock before giving up.
constexpr int kBusyWaitMs = 10000;

}  // namespace

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

void SqliteStatement::Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

void SqliteStatement::Bind(int index, double value) { sqlite3_bind_double(statement_, index, value); }

void SqliteStatement::Bind(int index, const std::string& text) {
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::BindBlob(int index, const std::string& bytes) {
  sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::BindNull(int index) { sqlite3_bind_null(statement_, index); }

StepResult SqliteStatement::Step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW: return kStepRow;
    case SQLITE_DONE: return kStepDone;
    default: return kStepError;
  }
}

int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

double SqliteStatement::Real(int column) const { return sqlite3_column_double(statement_, column); }

std::string SqliteStatement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

std::string SqliteStatement::Blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

void SqliteStatement::Reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

namespace {

// The write side of each database file this process has open, by its full
// path and commit synchronisation; an entry lives as long as a connection
// to that file does.
std::shared_ptr<SqliteWriter> WriterOf(const std::string& path, bool sync_each_commit) {
  static std::mutex registry_lock;
  static std::map<std::string, std::weak_ptr<SqliteWriter>> registry;
  char* full = realpath(path.c_str(), nullptr);
  std::string key = std::string(sync_each_commit ? "sync:" : "nosync:") + (full ? full : path);
  std::free(full);
  std::lock_guard<std::mutex> guard(registry_lock);
  std::shared_ptr<SqliteWriter> writer = registry[key].lock();
  if (!writer) {
    writer = std::make_shared<SqliteWriter>(path, sync_each_commit);
    registry[key] = writer;
  }
  return writer;
}

// Opens a connection with the store's settings. Null with *error.
std::unique_ptr<SqliteConnection> OpenConnection(const std::string& path, bool create, bool sync_each_commit,
                                                 std::string* error) {
  // Allocation statistics take a process-wide lock on every allocation of
  // every connection; nothing here reads them.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto connection = std::make_unique<SqliteConnection>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &connection->handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = connection->handle ? sqlite3_errmsg(connection->handle) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(connection->handle, kBusyWaitMs);
  // Temporary files in memory: among them the journals of savepoints, which
  // a group of requests keeps open around each of its requests and which
  // would otherwise go to a file once past 64 KiB.
  const std::string settings = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                               (sync_each_commit ? "FULL" : "NORMAL") +
                               "; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;";
  if (sqlite3_exec(connection->handle, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(connection->handle);
    return nullptr;
  }
  return connection;
}

}  // namespace

SqliteConnection::~SqliteConnection() {
  statements.clear();
  sqlite3_close(handle);
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::string& path, bool create, std::string* error,
                                                     bool sync_each_commit) {
  std::unique_ptr<SqliteConnection> own = OpenConnection(path, create, sync_each_commit, error);
  if (!own) return nullptr;
  return std::unique_ptr<SqliteDatabase>(
      new SqliteDatabase(std::move(own), path, sync_each_commit, WriterOf(path, sync_each_commit)));
}

SqliteDatabase::~SqliteDatabase() {
  UnlockSweep();
  // A write transaction still open ends here, which gives the turn back.
  if (turn_.owns_lock()) {
    ResetAll();
    Exec("ROLLBACK");
  }
}

Statement* SqliteDatabase::Prepare(const std::string& sql) {
  auto& statements = active_->statements;
  auto found = statements.find(sql);
  SqliteStatement* statement;
  if (found != statements.end()) {
    statement = found->second.get();
    statement->Reset();
  } else {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(active_->handle, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    statement = statements.emplace(sql, std::make_unique<SqliteStatement>(raw)).first->second.get();
  }
  if (!statement->handed_out) {
    statement->handed_out = true;
    active_->handed_out.push_back(statement);
  }
  return statement;
}

void SqliteDatabase::ResetAll() {
  for (SqliteStatement* statement : active_->handed_out) {
    statement->Reset();
    statement->handed_out = false;
  }
  active_->handed_out.clear();
}

bool SqliteDatabase::Exec(const std::string& sql) {
  turn_error_.clear();
  Statement* single = nullptr;
  bool done;
  if (sql.find(';') == std::string::npos) {
    single = Prepare(sql);
    StepResult step = kStepError;
    if (single) {
      while ((step = single->Step()) == kStepRow) {
      }
    }
    done = step == kStepDone;
  } else {
    done = sqlite3_exec(active_->handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The failure's text is kept for LastError when the write turn ends with
  // it (the connection it happened on is given back), before a reset.
  if (!done && turn_.owns_lock() && !InTransaction()) turn_error_ = sqlite3_errmsg(active_->handle);
  if (single) single->Reset();
  EndWriteTurnIfDone();
  return done;
}

void SqliteDatabase::EndWriteTurnIfDone() {
  // Out of the write transaction (committed or rolled back): the next writer's turn.
  if (!turn_.owns_lock() || InTransaction()) return;
  active_ = own_.get();
  turn_.unlock();
}

int SqliteDatabase::Changes() const { return sqlite3_changes(active_->handle); }

std::string SqliteDatabase::LastError() const {
  return turn_error_.empty() ? sqlite3_errmsg(active_->handle) : turn_error_;
}

bool SqliteDatabase::InTransaction() const { return sqlite3_get_autocommit(active_->handle) == 0; }

bool SqliteDatabase::Begin(TransactionKind kind) {
  if (kind != TransactionKind::kWrite) return Exec("BEGIN");
  turn_ = std::unique_lock<std::mutex>(writer_->turn);
  if (!writer_->connection) {
    std::string error;
    writer_->connection = OpenConnection(path_, false, sync_each_commit_, &error);
    if (!writer_->connection) {
      turn_error_ = error;
      turn_.unlock();
      return false;
    }
    writer_->checkpointer.Attach(writer_->connection->handle);
  }
  active_ = writer_->connection.get();
  return Exec("BEGIN IMMEDIATE");
}

namespace {

// Whether the file open as fd is still the one the path names: a lock file
// removed or replaced (by hand, or by a cleanup of the directory) no longer
// keeps a sweep that opens the path anew from locking a new file.
bool NamesOpenFile(int fd, const std::string& path) {
  struct stat open_file;
  struct stat named;
  return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// Tries to open and lock the lock file again when it was removed or
// replaced between the two; beyond that, it is being removed over and over.
constexpr int kLockFileAttempts = 8;

}  // namespace

bool SqliteDatabase::TryLockSweep() {
  if (sweep_lock_fd_ >= 0) return false;
  // Named as SQLite names the file's log and index: after the database's
  // full path with its symbolic links resolved, so that every name the file
  // is opened by meets the same lock.
  const char* file = sqlite3_db_filename(own_->handle, "main");
  if (!file || !*file) return false;
  const std::string path = std::string(file) + "-sweeplock";
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    if (NamesOpenFile(fd, path)) {
      sweep_lock_fd_ = fd;
      sweep_lock_path_ = path;
      return true;
    }
    close(fd);
  }
  return false;
}

bool SqliteDatabase::HoldsSweepLock() {
  return sweep_lock_fd_ >= 0 && NamesOpenFile(sweep_lock_fd_, sweep_lock_path_);
}

void SqliteDatabase::UnlockSweep() {
  if (sweep_lock_fd_ < 0) return;
  close(sweep_lock_fd_);
  sweep_lock_fd_ = -1;
}
