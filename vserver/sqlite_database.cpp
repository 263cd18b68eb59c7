#include "vserver/sqlite_database.h"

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

// The writers' queue of each database file this process has open, by its
// full path; an entry lives as long as a connection to that file does.
std::shared_ptr<std::mutex> WritersOf(const std::string& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  char* full = realpath(path.c_str(), nullptr);
  std::string key = full ? full : path;
  std::free(full);
  std::lock_guard<std::mutex> guard(registry_lock);
  std::shared_ptr<std::mutex> writers = registry[key].lock();
  if (!writers) {
    writers = std::make_shared<std::mutex>();
    registry[key] = writers;
  }
  return writers;
}

}  // namespace

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::string& path, bool create, std::string* error,
                                                     bool sync_each_commit) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return nullptr;
  }
  std::unique_ptr<SqliteDatabase> db(new SqliteDatabase(handle, WritersOf(path)));
  sqlite3_busy_timeout(handle, kBusyWaitMs);
  const char* settings = sync_each_commit
                             ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                             : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";
  if (!db->Exec(settings)) {
    *error = db->LastError();
    return nullptr;
  }
  return db;
}

SqliteDatabase::~SqliteDatabase() {
  statements_.clear();
  sqlite3_close(db_);
}

Statement* SqliteDatabase::Prepare(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    found->second->Reset();
    return found->second.get();
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  auto inserted = statements_.emplace(sql, std::make_unique<SqliteStatement>(raw));
  return inserted.first->second.get();
}

void SqliteDatabase::ResetAll() {
  for (auto& entry : statements_) entry.second->Reset();
}

bool SqliteDatabase::Exec(const std::string& sql) {
  bool done = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // Out of the write transaction (committed or rolled back): the next writer's turn.
  if (writer_.owns_lock() && !InTransaction()) writer_.unlock();
  return done;
}

int SqliteDatabase::Changes() const { return sqlite3_changes(db_); }

std::string SqliteDatabase::LastError() const { return sqlite3_errmsg(db_); }

bool SqliteDatabase::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool SqliteDatabase::Begin(TransactionKind kind) {
  if (kind == TransactionKind::kWrite) writer_ = std::unique_lock<std::mutex>(*writers_);
  return Exec(kind == TransactionKind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
}
