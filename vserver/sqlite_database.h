// The SQLite engine of the store's database interface (database.h): one
// connection to one database file in WAL mode, statements cached by their
// SQL text. SQLite's WAL mode lets the connections of several threads read
// at once while writes take turns; each connection belongs to one thread.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vserver/database.h"

class SqliteStatement : public Statement {
 public:
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement() override;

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

 private:
  sqlite3_stmt* statement_;
};

class SqliteDatabase : public Database {
 public:
  // Opens (creating when asked) the database file, sets WAL mode, the
  // commit synchronisation and a busy wait. Null with a message in error on
  // failure. A commit is written to the log file before it returns, so it
  // survives the server's end, a kill included; with sync_each_commit it is
  // also on the disk, so it survives a power loss too. Without, the log
  // reaches the disk at checkpoints and the kernel's writeback.
  static std::unique_ptr<SqliteDatabase> Open(const std::string& path, bool create, std::string* error,
                                              bool sync_each_commit = true);
  ~SqliteDatabase() override;

  DatabaseEngine engine() const override { return DatabaseEngine::kSqlite; }
  Statement* Prepare(const std::string& sql) override;
  void ResetAll() override;
  bool Exec(const std::string& sql) override;
  int Changes() const override;
  std::string LastError() const override;
  bool InTransaction() const override;
  // A write transaction takes the write lock at once (BEGIN IMMEDIATE), so
  // two writers never deadlock on an upgrade. Before it, it queues on a lock
  // shared by every connection of this process to the same file, held until
  // the transaction ends: a waiting writer starts as soon as the lock is
  // free, instead of after SQLite's busy wait, which sleeps in steps of up
  // to 100 ms. Writers of other processes still meet the busy wait.
  bool Begin(TransactionKind kind) override;

 private:
  SqliteDatabase(sqlite3* db, std::shared_ptr<std::mutex> writers) : db_(db), writers_(std::move(writers)) {}

  sqlite3* db_;
  std::shared_ptr<std::mutex> writers_;
  std::unique_lock<std::mutex> writer_;  // held through a write transaction
  std::map<std::string, std::unique_ptr<SqliteStatement>> statements_;
};
