// A thin owner of one SQLite connection: prepared statements cached by their
// SQL text, typed binds and columns, and the transaction guard that every
// request runs in. One Database belongs to one thread at a time (each
// connection thread of the server opens its own); SQLite's WAL mode lets the
// connections of several threads read at once while writes take turns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds count from 1, as SQLite does.
  void Bind(int index, int64_t value);
  void Bind(int index, double value);
  void Bind(int index, const std::string& text);
  void BindBlob(int index, const std::string& bytes);
  void BindNull(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Runs a statement that returns no row; true on SQLITE_DONE.
  bool Run();

  int64_t Int(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  bool IsNull(int column) const;

  // Clears the binds and makes the statement ready for the next use.
  void Reset();

 private:
  sqlite3_stmt* statement_;
};

class Database {
 public:
  // Opens (creating when asked) the database file, sets WAL mode, the
  // commit synchronisation and a busy wait. Null with a message in error on
  // failure. A commit is written to the log file before it returns, so it
  // survives the server's end, a kill included; with sync_each_commit it is
  // also on the disk, so it survives a power loss too. Without, the log
  // reaches the disk at checkpoints and the kernel's writeback.
  static std::unique_ptr<Database> Open(const std::string& path, bool create, std::string* error,
                                        bool sync_each_commit = true);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // A reset statement for sql, prepared once per connection; null (with the
  // reason in LastError) when the SQL does not compile.
  Statement* Prepare(const std::string& sql);
  // Resets every cached statement, so none holds a read open past the end of
  // a transaction.
  void ResetAll();
  // Runs SQL text that may hold several statements and returns no rows.
  bool Exec(const std::string& sql);

  int64_t LastInsertId() const;
  int Changes() const;
  std::string LastError() const;
  sqlite3* handle() const { return db_; }
  // Shared by every connection of this process to the same file: write
  // transactions queue on it rather than in SQLite's busy wait, which
  // sleeps in steps of up to 100 ms however soon the lock is free.
  std::mutex& writers() const { return *writers_; }

 private:
  Database(sqlite3* db, std::shared_ptr<std::mutex> writers) : db_(db), writers_(std::move(writers)) {}

  sqlite3* db_;
  std::shared_ptr<std::mutex> writers_;
  std::map<std::string, std::unique_ptr<Statement>> statements_;
};

enum class TransactionKind { kRead, kWrite };

// Begins on construction (a write transaction takes the write lock at once,
// so two writers never deadlock on an upgrade); rolls back on destruction
// unless Commit succeeded. Inside a transaction already begun on the same
// connection it is a savepoint of that transaction: its Commit keeps its
// changes for the outer commit, and its roll-back undoes only its own.
class Transaction {
 public:
  Transaction(Database& db, TransactionKind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  bool began() const { return began_; }
  bool Commit();

 private:
  Database& db_;
  std::unique_lock<std::mutex> writer_;  // held by an outer write transaction
  bool nested_ = false;
  bool began_ = false;
  bool done_ = false;
};
