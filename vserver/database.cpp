/*
 * Picks the engine for a location and ties a transaction to an object's lifetime. A Transaction
 * built while another is open becomes a savepoint, named from a depth count that both share
 * through their Database.
 */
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
  if (!nested_) {
    began_ = db_.Begin(kind);
    return;
  }
  // At depth 0 the name is nested1; a Transaction opened inside that one gets nested2.
  savepoint_ = "nested" + std::to_string(db_.savepoint_depth_ + 1);
  began_ = db_.OpenSavepoint(savepoint_);
  if (began_) ++db_.savepoint_depth_;
}

Transaction::~Transaction() {
  db_.ResetAll();
  if (nested_ && began_) --db_.savepoint_depth_;
  if (!began_ || done_) return;
  if (nested_) {
    db_.RollbackToSavepoint(savepoint_);
  } else {
    db_.Exec("ROLLBACK");
  }
}

bool Transaction::Commit() {
  if (!began_ || done_) return false;
  db_.ResetAll();
  // A failed commit leaves done_ false, so the destructor still rolls back.
  done_ = nested_ ? db_.ReleaseSavepoint(savepoint_) : db_.Exec("COMMIT");
  return done_;
}
