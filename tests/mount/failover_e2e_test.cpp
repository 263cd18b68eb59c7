// The mounted drive given two servers of one PostgreSQL store (127.0.0.1 and
// 127.0.0.2 on one port, one shared finish directory): the server it talks to
// is killed (SIGKILL) while files are being copied in, and the drive goes on
// with the other. Every copy succeeds and reads back the same, and a new
// mount of the other server alone sees every file with its bytes: nothing
// acknowledged lived only in the drive or in the killed server. And the
// database ending every session of both servers again and again under the
// copies fails none of them. Skips without /dev/fuse or a PostgreSQL cluster
// outside CI; fails in CI.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/mount/drive_mount.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

constexpr int kCopies = 40;
constexpr int kWriters = 4;

// The numbers listed one per line in the file (none when it is missing).
std::set<int> NumbersIn(const std::string& path) {
  std::set<int> numbers;
  std::istringstream lines(ReadFileBytes(path));
  int number;
  while (lines >> number) numbers.insert(number);
  return numbers;
}

class DriveOnTwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    std::string error;
    PostgresCluster* cluster = SharedPostgresCluster(&error);
    if (!cluster) {
      if (PostgresMustWork()) FAIL() << error;
      GTEST_SKIP() << "no PostgreSQL cluster: " << error;
    }
    url_ = cluster->CreateDatabase(&error);
    ASSERT_FALSE(url_.empty()) << error;
    ASSERT_EQ(first_.RunAdmin({"user", "add", "demo", "--database", url_}, "two-servers-pw\n"), 0) << first_.Log();
    for (VServerProcess* server : {&first_, &second_}) {
      server->SetExtraArgs({"--database", url_, "--gc-interval", "0"});
    }
    ASSERT_TRUE(first_.Start(&error)) << error << first_.Log();
    second_.SetFinishDir(first_.finish_dir());
    second_.SetListenAddress("127.0.0.2");
    second_.SetPort(first_.port());
    ASSERT_TRUE(second_.Start(&error)) << error << second_.Log();
  }

  std::unique_ptr<DriveMount> Mount(const std::string& name, const std::string& addresses) {
    auto drive = std::make_unique<DriveMount>(first_, "demo", "two-servers-pw", scratch_.Sub(name),
                                              scratch_.Sub(name + "-work"), 4);
    drive->SetServerAddresses(addresses);
    return drive;
  }

  int Sh(const DriveMount& drive, const std::string& script, std::string* out = nullptr) {
    std::string err;
    return RunShell(script, {"M=" + drive.dir(), "L=" + local_}, out, &err);
  }

  // Compares copy i in the mount with its original.
  static std::string Compare(int i) {
    return "cmp \"$L/f" + std::to_string(i) + "\" \"$M/sync/during/f" + std::to_string(i) + "\"";
  }

  // Starts kWriters writers copying the originals f1..fkCopies into
  // sync/during side by side in the background; each copy's number goes to
  // ok_ or failed_ as its cp ends.
  pid_t StartCopies(const DriveMount& drive) {
    const std::string writers = std::to_string(kWriters);
    const std::string copies = "for w in $(seq 1 " + writers + "); do (i=$w; while [ $i -le " +
                               std::to_string(kCopies) + " ]; do if cp \"$L/f$i\" \"$M/sync/during/f$i\"; then " +
                               "echo $i >> \"" + ok_ + "\"; else echo $i >> \"" + failed_ + "\"; fi; i=$((i+" +
                               writers + ")); done) & done; wait";
    return SpawnProgram("/bin/sh", {"-c", copies}, {"PATH=/usr/bin:/bin", "M=" + drive.dir(), "L=" + local_},
                        scratch_.Sub("writer.out"), scratch_.Sub("writer.err"));
  }

  // Originals of 1 byte to 300 KB, and the directories of the copies.
  int MakeOriginals(const DriveMount& drive) {
    return Sh(drive, "i=0; while [ $i -lt " + std::to_string(kCopies) +
                         " ]; do i=$((i+1)); head -c $((i * 7919 % 300000 + 1)) /dev/urandom > \"$L/f$i\"; done && "
                         "mkdir -p \"$M/sync/before\" \"$M/sync/during\"");
  }

  // A new mount of the server at address alone holds every copy, and no
  // other name.
  void ExpectEveryCopyStored(const std::string& address) {
    auto check = Mount("check", address);
    std::string error;
    ASSERT_TRUE(check->Start(&error)) << error;
    for (int i = 1; i <= kCopies; ++i) EXPECT_EQ(Sh(*check, Compare(i)), 0) << "copy " << i << " is not stored";
    std::string listing;
    ASSERT_EQ(Sh(*check, "ls -1 \"$M/sync/during\" | wc -l", &listing), 0);
    EXPECT_EQ(listing, std::to_string(kCopies) + "\n") << "no stray names";
    EXPECT_EQ(check->Stop(), 0) << check->Errors();
  }

  TempDir scratch_{"nimbora-failover-e2e"};
  std::string local_ = scratch_.Sub("local", true);
  std::string ok_ = scratch_.Sub("ok");
  std::string failed_ = scratch_.Sub("failed");
  std::string url_;
  VServerProcess first_;
  VServerProcess second_;
};

TEST_F(DriveOnTwoServers, CopiesGoOnWithTheOtherServerAndNoneIsLost) {
  auto drive = Mount("mnt", "127.0.0.1,127.0.0.2");
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;

  ASSERT_EQ(MakeOriginals(*drive), 0) << drive->Errors();
  // Files stored before the kill.
  ASSERT_EQ(Sh(*drive, "head -c 3000000 /dev/urandom > \"$L/big.bin\" && "
                       "cp \"$L/big.bin\" \"$L/f1\" \"$M/sync/before/\""),
            0)
      << drive->Errors();

  // The copies run in the background, so that the kill finds requests
  // under way.
  const pid_t writer = StartCopies(*drive);
  ASSERT_GT(writer, 0);
  // The server goes once a few copies are in, the others still to come.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NumbersIn(ok_).size() + NumbersIn(failed_).size() < 8 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  first_.Kill();
  const std::optional<int> ended = WaitForExit(writer, 180000);
  ASSERT_TRUE(ended.has_value()) << "the copies did not end";

  // The drive went on: every copy succeeded, also the one under way at the
  // kill (settled with the other server), and each reads back the same.
  const std::set<int> copied = NumbersIn(ok_);
  EXPECT_EQ(NumbersIn(failed_).size(), 0u) << drive->Errors();
  EXPECT_EQ(copied.size(), static_cast<size_t>(kCopies));
  for (int i : copied) EXPECT_EQ(Sh(*drive, Compare(i)), 0) << "copy " << i << " read back different";
  EXPECT_EQ(drive->Stop(), 0) << drive->Errors();

  // The other server alone holds every file.
  ExpectEveryCopyStored("127.0.0.2");
  auto check = Mount("check-before", "127.0.0.2");
  ASSERT_TRUE(check->Start(&error)) << error;
  EXPECT_EQ(Sh(*check, "cmp \"$L/big.bin\" \"$M/sync/before/big.bin\" && cmp \"$L/f1\" \"$M/sync/before/f1\""), 0);
  EXPECT_EQ(check->Stop(), 0) << check->Errors();
}

// The database ends every session of both servers again and again (as a
// restart or a failover of the database does) while files are copied in:
// the servers run each transaction so cut short again on a new session, and
// no copy fails or is lost.
TEST_F(DriveOnTwoServers, CopiesGoOnWhileTheDatabaseEndsItsSessions) {
  auto drive = Mount("mnt", "127.0.0.1,127.0.0.2");
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;
  ASSERT_EQ(MakeOriginals(*drive), 0) << drive->Errors();
  const pid_t writer = StartCopies(*drive);
  ASSERT_GT(writer, 0);
  int ended_sessions = 0;
  std::optional<int> copies_ended;
  for (int round = 0; round < 3000 && !(copies_ended = WaitForExit(writer, 0)); ++round) {
    const int64_t ended = ExecuteSql(url_,
                                     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND backend_type = 'client backend' AND pid <> "
                                     "pg_backend_pid()");
    if (ended > 0) ended_sessions += static_cast<int>(ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + round % 40));
  }
  if (!copies_ended) copies_ended = WaitForExit(writer, 180000);
  ASSERT_TRUE(copies_ended.has_value()) << "the copies did not end";
  std::printf("database sessions ended under the copies: %d\n", ended_sessions);
  EXPECT_EQ(NumbersIn(failed_).size(), 0u) << drive->Errors() << first_.Log() << second_.Log();
  EXPECT_EQ(NumbersIn(ok_).size(), static_cast<size_t>(kCopies));
  for (int i : NumbersIn(ok_)) EXPECT_EQ(Sh(*drive, Compare(i)), 0) << "copy " << i << " read back different";
  EXPECT_EQ(drive->Stop(), 0) << drive->Errors();
  ExpectEveryCopyStored("127.0.0.1");
}

}  // namespace
}  // namespace nimbora_test
