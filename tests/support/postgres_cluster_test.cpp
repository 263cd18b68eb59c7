// The throwaway PostgreSQL cluster that the PostgreSQL runs of the server's
// tests stand on: it must run unprivileged, keep its databases apart, and
// leave neither a process nor a file behind.
#include "tests/support/postgres_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbora_test {
namespace {

// Walks one cluster through its whole life. Without PostgreSQL the test is skipped, except where
// PostgresMustWork makes a failed start a failure.
TEST(PostgresClusterTest, ServesSeparateDatabasesUnprivilegedAndLeavesNothingBehind) {
  PostgresCluster cluster;
  std::string error;
  if (!cluster.Start(&error)) {
    if (PostgresMustWork()) FAIL() << error;
    GTEST_SKIP() << "no PostgreSQL cluster: " << error;
  }
  // The owner of /proc/PID is the user the process runs as, so uid 0 here would mean root.
  struct stat process {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(cluster.pid())).c_str(), &process), 0);
  EXPECT_NE(process.st_uid, 0u) << "PostgreSQL runs as root";

  std::string first = cluster.CreateDatabase(&error);
  ASSERT_FALSE(first.empty()) << error;
  std::string second = cluster.CreateDatabase(&error);
  ASSERT_FALSE(second.empty()) << error;
  EXPECT_NE(first, second);
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // check.
  EXPECT_EQ(first.rfind("postgresql://" + cluster.user() + "@127.0.0.1:" + std::to_string(cluster.port()) + "/", 0), 0u)
      << first;

  ASSERT_EQ(ExecuteSql(first, "CREATE TABLE entries (name text)", {}, &error), 0) << error;
  EXPECT_EQ(ExecuteSql(first, "INSERT INTO entries VALUES ($1), ($2)", {"a", "b"}, &error), 2) << error;
  EXPECT_EQ(ExecuteSql(first, "SELECT name FROM entries WHERE name = $1", {"b"}, &error), 1) << error;
  // The table was made in the first database only, so the same query has to fail in the second.
  EXPECT_EQ(ExecuteSql(second, "SELECT name FROM entries", {}, &error), -1) << "databases share a table";
  EXPECT_EQ(ExecuteSql(first, "SELECT 1 WHERE current_setting('listen_addresses') = '127.0.0.1'", {}, &error), 1);

  // Both values are read before Stop, because directory() is empty afterwards.
  pid_t pid = cluster.pid();
  std::string directory = cluster.directory();
  cluster.Stop();
  EXPECT_FALSE(cluster.running());
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody
  // reaped would still count as existing.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_NE(access(directory.c_str(), F_OK), 0) << directory << " is left behind";
  EXPECT_EQ(ExecuteSql(first, "SELECT 1", {}, &error), -1);
}

}  // namespace
}  // namespace nimbora_test
