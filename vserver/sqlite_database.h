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
#include <vector>

#include "vserver/database.h"
#include "vserver/sqlite_checkpointer.h"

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

  bool handed_out = false;  // listed in its connection's handed_out since the last ResetAll

 private:
  sqlite3_stmt* statement_;
};

// One open connection to the database file and the statements prepared on
// it, cached by their SQL text.
struct SqliteConnection {
  sqlite3* handle = nullptr;
  std::map<std::string, std::unique_ptr<SqliteStatement>> statements;
  std::vector<SqliteStatement*> handed_out;  // what ResetAll must reset

  ~SqliteConnection();
};

// The write side of one database file in this process: one connection that
// every write transaction of the process uses in turn, the lock that gives
// the turn, and the checkpoints of what that connection commits.
struct SqliteWriter {
  SqliteWriter(const std::string& path, bool sync_each_commit) : checkpointer(path, sync_each_commit, &turn) {}

  std::mutex turn;
  SqliteCheckpointer checkpointer;  // declared before the connection, which notifies it
  std::unique_ptr<SqliteConnection> connection;  // opened at the first write, under turn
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
  // Resets the statements handed out since the last ResetAll.
  void ResetAll() override;
  // A single statement (no ';') is prepared once and kept, as Prepare's
  // are: transactions and savepoints begin and end on every request.
  bool Exec(const std::string& sql) override;
  int Changes() const override;
  std::string LastError() const override;
  bool InTransaction() const override;
  // A write transaction takes the write lock at once (BEGIN IMMEDIATE), so
  // two writers never deadlock on an upgrade. It runs on the connection
  // that every write of this process to the same file shares (SqliteWriter),
  // queueing for its turn, which lasts until the transaction ends:
  //  - a waiting writer starts as soon as the turn is free, instead of after
  //    SQLite's busy wait, which sleeps in steps of up to 100 ms (writers of
  //    other processes still meet the busy wait);
  //  - the shared connection's page cache stays valid from one write to the
  //    next, where a connection per client would find it stale after every
  //    other client's commit and read its pages again.
  // Reads and statements outside a transaction use this object's own
  // connection, so reads run beside the writes.
  bool Begin(TransactionKind kind) override;
  // The sweep lock is an exclusive lock (flock) on a file beside the
  // database, "<file>-sweeplock" after the file's real path (as its log's
  // name is): one sweep at a time among all processes on the store, by
  // whatever path they open it, and released when its holder ends, however
  // it ends. The lock file must stay while the store is in use: once it is
  // removed or replaced, the lock is no longer held (HoldsSweepLock), since
  // another sweep may then lock a new file by the same name.
  bool TryLockSweep() override;
  void UnlockSweep() override;
  bool HoldsSweepLock() override;

 private:
  SqliteDatabase(std::unique_ptr<SqliteConnection> own, std::string path, bool sync_each_commit,
                 std::shared_ptr<SqliteWriter> writer)
      : own_(std::move(own)),
        active_(own_.get()),
        path_(std::move(path)),
        sync_each_commit_(sync_each_commit),
        writer_(std::move(writer)) {}
  // Back to the own connection when a write transaction has ended.
  void EndWriteTurnIfDone();

  std::unique_ptr<SqliteConnection> own_;
  SqliteConnection* active_;  // own_, or the writer's connection through a write transaction
  std::string path_;
  bool sync_each_commit_;
  std::shared_ptr<SqliteWriter> writer_;
  std::unique_lock<std::mutex> turn_;  // held through a write transaction
  int sweep_lock_fd_ = -1;             // open while this Database holds the sweep lock
  std::string sweep_lock_path_;        // the lock file's name
  std::string turn_error_;  // why the statement that ended the last write turn failed
};
