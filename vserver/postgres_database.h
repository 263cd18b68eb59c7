// The PostgreSQL engine of the store's database interface (database.h),
// through libpq: one connection, statements translated from SQLite's dialect
// (postgres_dialect.h) and prepared once per connection under a name of
// their own, text results, digests bound as bytea in binary.
//
// Several servers may share one database. A write transaction runs at READ
// COMMITTED and first takes one transaction-scoped advisory lock that every
// writer of the store takes, so writers follow one another exactly as on
// SQLite and every statement of a writer sees all that committed before it:
// the outcome is that of a serial order. A read transaction is REPEATABLE
// READ READ ONLY: one snapshot, never blocked. Serialization failures and
// deadlocks (SQLSTATE 40001, 40P01), which a store used by other programs may
// still cause, are marked for the server to retry (TakeRetryableFailure), and
// so is a transaction whose connection was lost before its COMMIT was sent:
// it did not commit, and runs again whole on a new connection. One lost with
// its COMMIT on the way may have committed, and is not marked.
//
// Round trips are what a writer holding the write lock waits on, so few are
// made: a transaction's beginning (with the lock) and the savepoints opened
// since the last statement go with the next statement in one round trip
// (libpq's pipeline mode), a transaction or savepoint nothing ran in is never
// sent, a read transaction's COMMIT is sent without waiting for it, reads
// that do not depend on one another go together (RunTogether), and a
// write transaction whose last statement is known commits in that
// statement's round trip (CommitWithNextStatement).
//
// One connection belongs to one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vserver/database.h"

class PostgresDatabase;

class PostgresStatement : public Statement {
 public:
  PostgresStatement(PostgresDatabase* db, std::string name, std::string sql, int parameter_count);
  ~PostgresStatement() override;

  void Bind(int index, int64_t value) override;
  void Bind(int index, double value) override;
  void Bind(int index, const std::string& text) override;
  void BindBlob(int index, const std::string& bytes) override;
  void BindNull(int index) override;
  StepResult Step() override;
  int64_t Int(int column) const override;
  double Real(int column) const override;
  std::string Text(int column) const override;
  std::string Blob(int column) const override;
  bool IsNull(int column) const override;
  void Reset() override;

  // After the connection was made anew, the server no longer knows the
  // statement: the next Step prepares it again.
  void Forget() { prepared_ = false; }

 private:
  friend class PostgresDatabase;
  void Set(int index, std::string value, Oid type, int format);
  // Keeps result (a successful one) for the rows that follow.
  void TakeResult(PGresult* result);
  // The binds as libpq takes them: null for NULL, else into values_.
  std::vector<const char*> ValuePointers() const;
  std::vector<int> ValueLengths() const;

  PostgresDatabase* db_;
  std::string name_;
  std::string sql_;
  bool prepared_ = false;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<Oid> types_;  // of the first use, which prepares the statement
  std::vector<int> formats_;
  PGresult* result_ = nullptr;
  int rows_ = 0;
  int row_ = -1;
};

class PostgresDatabase : public Database {
 public:
  // Connects to the database of a libpq URL. Null with a message (libpq's,
  // which never repeats the password) on failure.
  static std::unique_ptr<PostgresDatabase> Open(const std::string& url, std::string* error);
  ~PostgresDatabase() override;

  DatabaseEngine engine() const override { return DatabaseEngine::kPostgres; }
  Statement* Prepare(const std::string& sql) override;
  void ResetAll() override;
  bool Exec(const std::string& sql) override;
  int Changes() const override { return changes_; }
  std::string LastError() const override { return last_error_; }
  bool InTransaction() const override;
  bool Begin(TransactionKind kind) override;
  bool TakeRetryableFailure() override;
  bool TryLockSweep() override;
  void UnlockSweep() override;
  bool HoldsSweepLock() override;
  bool OpenSavepoint(const std::string& name) override;
  bool ReleaseSavepoint(const std::string& name) override;
  bool RollbackToSavepoint(const std::string& name) override;
  void CommitWithNextStatement() override { commit_with_next_ = true; }
  bool RunTogether(const std::vector<Statement*>& statements) override;

  // Runs statements with their binds, in order and in one round trip,
  // preparing each first when needed; false with LastError on failure (the
  // first one's: those after it are not run).
  bool Execute(const std::vector<PostgresStatement*>& statements);

  // Advisory lock keys of the store (one number space per database).
  static constexpr int64_t kWriteLockKey = 0x4e696d6201;
  static constexpr int64_t kMigrationLockKey = 0x4e696d6202;
  static constexpr int64_t kSweepLockKey = 0x4e696d6203;

 private:
  explicit PostgresDatabase(PGconn* conn) : conn_(conn) {}
  // Keeps result's error and notes whether a retry may cure it; true when
  // result succeeded.
  bool Check(PGresult* result);
  // Commands held back to be sent with the next statement: a transaction's
  // beginning and the savepoints opened since the last statement, oldest
  // first. Nothing has run after them.
  struct HeldCommands {
    std::vector<std::string> begin;  // BEGIN (and the write lock)
    std::vector<std::string> savepoints;  // names
    std::vector<std::string> Commands() const;
  };
  bool HoldsCommands() const { return !held_.begin.empty() || !held_.savepoints.empty(); }
  HeldCommands TakeHeldCommands();
  // Makes the connection anew when the server dropped it (between
  // transactions only).
  void Reconnect();
  // After held failed: true when they began a transaction on a connection
  // the server had dropped, and a new connection is made to send them again.
  bool MayBeginAgain(const HeldCommands& held);
  // After a statement of the open transaction failed: marks it for a retry
  // when the connection was lost and no COMMIT had been sent.
  void NoteLostTransaction(bool commit_sent);
  // Runs one prepared statement on its own, nothing held; false with
  // LastError.
  bool ExecutePrepared(PostgresStatement* statement);
  // Sends held, then each statement's preparation when it is new and its
  // execution, in one round trip (libpq's pipeline mode), so the
  // transaction and savepoints begin before anything that may fail. Each
  // statement then holds its result; false (with LastError, and no result
  // kept) when a command, a preparation or a statement failed.
  // With commit, a COMMIT follows the statements in the same round trip; its
  // outcome is kept for the Transaction's Commit (early_commit_).
  bool ExecuteInPipeline(const HeldCommands& held, const std::vector<PostgresStatement*>& statements, bool commit);
  bool ExecText(const HeldCommands& held, const std::string& sql);
  // Reads the answer of a read transaction's COMMIT sent without waiting.
  void FinishCommitInFlight();

  PGconn* conn_;
  std::map<std::string, std::unique_ptr<PostgresStatement>> statements_;
  int changes_ = 0;
  std::string last_error_;
  bool retryable_ = false;
  HeldCommands held_;
  bool read_only_ = false;  // the transaction begun last is a read transaction
  bool transaction_open_ = false;  // begun, and not yet ended by a COMMIT or ROLLBACK sent
  bool connection_lost_ = false;    // the last failure was the session's end
  bool commit_sent_ = false;        // the last pipeline's COMMIT may have run
  bool commit_in_flight_ = false;
  bool commit_with_next_ = false;
  bool begin_answered_ = false;  // the last pipeline's first command succeeded
  // A COMMIT sent after a statement: its outcome, reported by Exec("COMMIT").
  enum class EarlyCommit { kNone, kCommitted, kFailed };
  EarlyCommit early_commit_ = EarlyCommit::kNone;
};
