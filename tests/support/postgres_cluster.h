// A throwaway PostgreSQL cluster for tests and benchmarks, from the installed
// Debian package: initdb in a temporary directory, the server listening on
// 127.0.0.1 at a free port with its unix socket in that directory, trust
// authentication on loopback only, stopped and removed with the object.
// PostgreSQL refuses to run as root, so under root the cluster's directory and
// processes belong to the unprivileged user "nobody". Databases are made on
// demand, a fresh one per test.
//
// A PostgresCluster is used from one thread at a time. Start it from a thread
// that outlives it (a test's main thread): its server is told to end when the
// thread that started it ends, so a crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace nimbora_test {

struct PostgresClusterOptions {
  // fsync and full-page writes: off for tests, where nothing must survive a
  // crash of the machine; on for benchmarks.
  bool fsync = false;
  // Whether a commit waits for its log record on disk. Off matches the SQLite
  // store's commits (to its log, no disk sync): a crash of the server loses
  // nothing, a crash of the machine may lose the last commits.
  bool synchronous_commit = false;
  int max_connections = 100;
};

class PostgresCluster {
 public:
  explicit PostgresCluster(PostgresClusterOptions options = {});
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  // Stops the server and removes the directory.
  ~PostgresCluster();

  // initdb and start, waiting (bounded) until the server accepts connections.
  // False with the reason (and the cluster's log) in *error.
  bool Start(std::string* error);
  // Fast shutdown (SIGINT), then harder signals when it takes too long; the
  // directory is removed.
  void Stop();
  bool running() const { return pid_ > 0; }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The cluster's temporary directory (data, socket and log); empty once stopped.
  std::string directory() const { return temp_ ? temp_->path() : ""; }
  // The cluster's superuser, which every URL below names.
  const std::string& user() const { return user_; }
  // What the server printed so far.
  std::string Log() const;

  // Makes an empty database with a name of its own and returns its URL,
  // postgresql://USER@127.0.0.1:PORT/NAME; empty with *error on failure.
  std::string CreateDatabase(std::string* error = nullptr);

 private:
  PostgresClusterOptions options_;
  std::unique_ptr<TempDir> temp_;
  std::string user_ = "nimbora";
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int databases_ = 0;
};

// The directory of the installed PostgreSQL programs: $NIMBORA_PG_BIN when
// set, else the newest /usr/lib/postgresql/N/bin; empty when there is none.
std::string PostgresBinDir();

// Runs one SQL statement with text parameters ($1, $2, ...) on the database
// at url. Returns the number of rows it changed or returned, or -1 with the
// server's message in *error.
int64_t ExecuteSql(const std::string& url, const std::string& sql, const std::vector<std::string>& params = {},
                   std::string* error = nullptr);

// The process's one cluster, started on first use and stopped at exit; a
// failed start is remembered and not retried. nullptr with *error when it
// could not start. Call it from the test's main thread.
PostgresCluster* SharedPostgresCluster(std::string* error);

// True when a test that cannot get a PostgreSQL cluster must fail rather than
// skip: CI runs set CI=true and have the package installed.
bool PostgresMustWork();

}  // namespace nimbora_test
