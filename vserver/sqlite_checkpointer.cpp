#include "vserver/sqlite_checkpointer.h"

#include <cstdio>

namespace {

// The log's size in pages from which a checkpoint is asked for: SQLite's
// own default mark.
constexpr int kCheckpointPages = 1000;

}  // namespace

SqliteCheckpointer::SqliteCheckpointer(std::string path, bool sync_each_commit, std::mutex* writers_turn)
    : path_(std::move(path)), sync_each_commit_(sync_each_commit), writers_turn_(writers_turn) {}

SqliteCheckpointer::~SqliteCheckpointer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SqliteCheckpointer::Attach(sqlite3* connection) {
  sqlite3_wal_autocheckpoint(connection, 0);
  sqlite3_wal_hook(connection, &SqliteCheckpointer::OnCommit, this);
}

int SqliteCheckpointer::OnCommit(void* self, sqlite3*, const char*, int log_pages) {
  if (log_pages >= kCheckpointPages) static_cast<SqliteCheckpointer*>(self)->Notify();
  return SQLITE_OK;
}

void SqliteCheckpointer::Notify() {
  std::lock_guard<std::mutex> guard(lock_);
  wanted_ = true;
  if (!thread_.joinable()) thread_ = std::thread(&SqliteCheckpointer::Loop, this);
  wake_.notify_one();
}

void SqliteCheckpointer::Loop() {
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "NimboraVSService: cannot open the database for checkpoints: %s\n",
                 connection ? sqlite3_errmsg(connection) : "out of memory");
    sqlite3_close(connection);
    return;
  }
  // Also the connection's first statement, which opens the database and
  // finds it in WAL mode: a checkpoint on a connection that never did so
  // copies nothing.
  sqlite3_exec(connection, sync_each_commit_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr,
               nullptr, nullptr);
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return wanted_ || stopping_; });
    if (!wanted_) break;
    wanted_ = false;
    guard.unlock();
    // Passive: copies what no reader still needs, waiting for no one. What
    // a reader still needs goes with the next notice.
    sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      std::lock_guard<std::mutex> turn(*writers_turn_);
      sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    guard.lock();
  }
  guard.unlock();
  sqlite3_close(connection);
}
