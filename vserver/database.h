// The store's one interface to its database: prepared statements with typed
// binds and columns, the transaction guard that every request runs in, and
// the few engine services the server needs beyond SQL (a lock that lets one
// content sweep run at a time, and the mark of a transaction that a retry may
// cure). Two engines implement it: SQLite (sqlite_database.h, the embedded
// default) and PostgreSQL (postgres_database.h, which several servers may
// share). Callers write SQLite's dialect; the PostgreSQL implementation
// translates it (postgres_dialect.h).
//
// One Database belongs to one thread at a time: each connection thread of
// the server opens its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vserver/database_location.h"

// What Statement::Step reports.
enum StepResult : int {
  kStepError = 0,
  kStepRow,   // a row is ready to be read
  kStepDone,  // the statement has run to its end
};

enum class TransactionKind { kRead, kWrite };

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  virtual ~Statement() = default;

  // Binds count from 1, as SQLite's do. A blob is bound byte for byte.
  virtual void Bind(int index, int64_t value) = 0;
  virtual void Bind(int index, double value) = 0;
  virtual void Bind(int index, const std::string& text) = 0;
  virtual void BindBlob(int index, const std::string& bytes) = 0;
  virtual void BindNull(int index) = 0;

  virtual StepResult Step() = 0;
  // Runs a statement that returns no row; true when it ran to its end.
  bool Run() { return Step() == kStepDone; }

  // Columns of the current row, counted from 0. Int reads a truth value as
  // 1 or 0.
  virtual int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  virtual std::string Blob(int column) const = 0;
  virtual bool IsNull(int column) const = 0;

  // Clears the binds and makes the statement ready for the next use.
  virtual void Reset() = 0;
};

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database() = default;

  virtual DatabaseEngine engine() const = 0;

  // A reset statement for sql (SQLite's dialect), prepared once per
  // connection; null (with the reason in LastError) when the SQL does not
  // compile. The PostgreSQL engine may report a compile error only at Step.
  virtual Statement* Prepare(const std::string& sql) = 0;
  // Resets every cached statement, so none holds a read open past the end of
  // a transaction.
  virtual void ResetAll() = 0;
  // Runs SQL text of this engine's own dialect that may hold several
  // statements and returns no rows.
  virtual bool Exec(const std::string& sql) = 0;

  // Rows changed by the last statement that ran.
  virtual int Changes() const = 0;
  virtual std::string LastError() const = 0;

  // Whether a transaction (or a failed one not yet rolled back) is open.
  virtual bool InTransaction() const = 0;
  // Begins a transaction. A write transaction is serialised with every other
  // write transaction on the same store (on SQLite the write lock, on
  // PostgreSQL an advisory lock held to its end), so a request's checks and
  // changes see no other writer in between; a read transaction sees one
  // consistent state.
  virtual bool Begin(TransactionKind kind) = 0;

  // True (once; the mark is cleared) when a statement since the last call
  // failed for a reason a retry of the whole transaction may cure: a
  // serialization failure or a deadlock. SQLite never reports one.
  virtual bool TakeRetryableFailure() { return false; }

  // Lets one content sweep of all servers and commands on the store run at a
  // time: false when another holds the lock (or it cannot be asked for).
  virtual bool TryLockSweep() = 0;
  virtual void UnlockSweep() = 0;
  // Whether the sweep lock this Database took is still its own; asked inside
  // a transaction, of the session that will commit it. On PostgreSQL the
  // lock belongs to a session: a session that ended (and was opened anew)
  // has lost it, and another sweep may hold it now; on SQLite a lock file
  // removed or replaced has lost it so.
  virtual bool HoldsSweepLock() = 0;

  // Has the transaction commit right after its next statement, in that
  // statement's round trip where the engine can (PostgreSQL): unless the
  // statement fails, the commit follows it, and the Transaction's Commit then
  // reports that commit. Only for a transaction whose next statement is its
  // last; SQLite commits at Commit as always.
  virtual void CommitWithNextStatement() {}

  // Runs distinct bound statements of this connection at once, in one round trip
  // where the engine makes one per statement (PostgreSQL); each then steps
  // through its own rows as if it had run at its first Step. Only for
  // statements that read nothing another of them changes. False (with
  // LastError) when one failed. SQLite runs a statement where it is stepped,
  // so there this does nothing.
  virtual bool RunTogether(const std::vector<Statement*>& statements) {
    (void)statements;
    return true;
  }

  // The savepoints of nested Transactions, each run at once by default.
  // PostgreSQL holds a new savepoint back and sends it in one round trip with
  // the next statement, so one that nothing ran in costs nothing; and it
  // keeps a released savepoint open until the transaction ends (at no cost,
  // saving the release's round trip), where SQLite releases at once (it keeps
  // the pages a savepoint may have to restore).
  virtual bool OpenSavepoint(const std::string& name) { return Exec("SAVEPOINT " + name); }
  virtual bool ReleaseSavepoint(const std::string& name) { return Exec("RELEASE " + name); }
  // Undoes what ran since the savepoint and ends it.
  virtual bool RollbackToSavepoint(const std::string& name) {
    return Exec("ROLLBACK TO " + name + "; RELEASE " + name);
  }

 private:
  friend class Transaction;
  int savepoint_depth_ = 0;  // savepoints of Transactions alive on this connection
};

// Opens the store at location; with create, a missing SQLite file is made.
// Null with a message in error (never holding a password). sync_each_commit
// is SQLite's (see SqliteDatabase::Open); PostgreSQL keeps its server's own
// commit settings.
std::unique_ptr<Database> OpenDatabase(const DatabaseLocation& location, bool create, std::string* error,
                                       bool sync_each_commit = true);

// Begins on construction; rolls back on destruction unless Commit succeeded.
// Inside a transaction already begun on the same connection it is a
// savepoint of that transaction: its Commit keeps its changes for the outer
// commit, and its roll-back undoes only its own.
class Transaction {
 public:
  Transaction(Database& db, TransactionKind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool began() const { return began_; }
  // Whether it is a savepoint of a transaction begun before it.
  bool nested() const { return nested_; }
  bool Commit();

 private:
  Database& db_;
  bool nested_ = false;
  // A nested transaction's savepoint, named by its depth: savepoints opened
  // later inside it are deeper, so a roll-back to the name (which finds the
  // newest savepoint of that name) reaches this one even when the savepoints
  // of its finished siblings were kept open.
  std::string savepoint_;
  bool began_ = false;
  bool done_ = false;
};
