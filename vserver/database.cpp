#include "vserver/database.h"

#include "vserver/postgres_database.h"
#include "vserver/sqlite_database.h"

std::unique_ptr<Database> OpenDatabase(const DatabaseLocation& location, bool create, std::string* error,
                                       bool sync_each_commit) {
  if (location.engine == DatabaseEngine::kPostgres) {
    std::unique_ptr<Database> db = PostgresDatabase::Open(location.target, error);
    if (!db) *error = HidePasswords(location, *error);
    return db;
  }
  return SqliteDatabase::Open(location.target, create, error, sync_each_commit);
}

Transaction::Transaction(Database& db, TransactionKind kind) : db_(db) {
  nested_ = db_.InTransaction();
  began_ = nested_ ? db_.Exec("SAVEPOINT nested") : db_.Begin(kind);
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
  return done_;
}
