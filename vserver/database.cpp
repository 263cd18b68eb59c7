#include "vserver/database.h"

#include <cstdlib>

namespace {

// The writers' queue of each database file this process has open, by its
// full path; entries live as long as a connection to that file does.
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

// How long a connection waits for another one's write lock before giving up.
constexpr int kBusyWaitMs = 10000;

}  // namespace

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

void Statement::Bind(int index, double value) { sqlite3_bind_double(statement_, index, value); }

void Statement::Bind(int index, const std::string& text) {
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::BindBlob(int index, const std::string& bytes) {
  sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void Statement::BindNull(int index) { sqlite3_bind_null(statement_, index); }

int Statement::Step() { return sqlite3_step(statement_); }

bool Statement::Run() {
  int rc = Step();
  return rc == SQLITE_DONE;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::Real(int column) const { return sqlite3_column_double(statement_, column); }

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

std::string Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

void Statement::Reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::unique_ptr<Database> Database::Open(const std::string& path, bool create, std::string* error,
                                         bool sync_each_commit) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return nullptr;
  }
  std::unique_ptr<Database> db(new Database(handle, WritersOf(path)));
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

Database::~Database() {
  statements_.clear();
  sqlite3_close(db_);
}

Statement* Database::Prepare(const std::string& sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    found->second->Reset();
    return found->second.get();
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  auto inserted = statements_.emplace(sql, std::make_unique<Statement>(raw));
  return inserted.first->second.get();
}

void Database::ResetAll() {
  for (auto& entry : statements_) entry.second->Reset();
}

bool Database::Exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Database::Changes() const { return sqlite3_changes(db_); }

std::string Database::LastError() const { return sqlite3_errmsg(db_); }

Transaction::Transaction(Database& db, TransactionKind kind) : db_(db) {
  nested_ = sqlite3_get_autocommit(db_.handle()) == 0;
  if (nested_) {
    began_ = db_.Exec("SAVEPOINT nested");
  } else if (kind == TransactionKind::kWrite) {
    writer_ = std::unique_lock<std::mutex>(db_.writers());
    began_ = db_.Exec("BEGIN IMMEDIATE");
    if (!began_) writer_.unlock();
  } else {
    began_ = db_.Exec("BEGIN");
  }
}

Transaction::~Transaction() {
  db_.ResetAll();
  if (!began_ || done_) return;
  db_.Exec(nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK");
}

bool Transaction::Commit() {
  if (!began_ || done_) return false;
  db_.ResetAll();
  done_ = db_.Exec(nested_ ? "RELEASE nested" : "COMMIT");
  if (done_ && writer_.owns_lock()) writer_.unlock();
  return done_;
}
