// Background checkpoints of one SQLite database file in WAL mode. The
// connection that commits would otherwise copy the log into the database
// file itself, with a sync, whenever the log has grown past SQLite's mark:
// the unlucky request waits for it, and every writer queued behind it too.
// Instead the committing connection only tells the checkpointer (Notify,
// from SQLite's WAL hook), and the checkpointer's thread copies the log on
// a connection of its own while readers and writers go on. The log starts
// again from its beginning only when a writer finds all of it copied, which
// under a steady stream of commits never happens by itself: so the
// checkpointer then copies the few pages committed meanwhile while it holds
// the writers' turn, a pause of one short copy instead of the whole log's.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class SqliteCheckpointer {
 public:
  // writers_turn: the lock that writers of this process hold through a
  // write transaction.
  SqliteCheckpointer(std::string path, bool sync_each_commit, std::mutex* writers_turn);
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;
  // Runs a last checkpoint when one is still wanted, then ends the thread.
  ~SqliteCheckpointer();

  // Makes connection checkpoint through this object: SQLite's own
  // checkpoints on commit are turned off for it.
  void Attach(sqlite3* connection);

 private:
  // SQLite's WAL hook: called after each commit with the log's size in pages.
  static int OnCommit(void* self, sqlite3* connection, const char* database, int log_pages);
  void Notify();
  void Loop();

  const std::string path_;
  const bool sync_each_commit_;
  std::mutex* const writers_turn_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;  // started at the first notice
};
