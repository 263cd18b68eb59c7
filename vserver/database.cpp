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
  savepoint_ = "nested" + std::to_string(db_.savepoint_depth_ + 1);
  began_ = db_.Exec("SAVEPOINT " + savepoint_);
  if (began_) ++db_.savepoint_depth_;
}

Transaction::~Transaction() {
  db_.ResetAll();
  if (nested_ && began_) --db_.savepoint_depth_;
  if (!began_ || done_) return;
  db_.Exec(nested_ ? "ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_ : "ROLLBACK");
}

bool Transaction::Commit() {
  if (!began_ || done_) return false;
  db_.ResetAll();
  if (nested_ && db_.KeepsSavepointsOpen()) {
    // Kept with the transaction; a roll-back of it or of an enclosing
    // savepoint still undoes this one's changes.
    done_ = true;
  } else {
    done_ = db_.Exec(nested_ ? "RELEASE " + savepoint_ : "COMMIT");
  }
  return done_;
}
