// The mounted drive given two servers of one PostgreSQL store (127.0.0.1 and
// 127.0.0.2 on one port, one shared finish directory): the server it talks to
// is killed (SIGKILL) while files are being copied in, and the drive goes on
// with the other. Every copy that reported success reads back the same, a
// copy that failed succeeds when run again, and a new mount of the other
// server alone sees every file with its bytes: nothing acknowledged lived only
// in the drive or in the killed server. Skips without /dev/fuse or a
// PostgreSQL cluster outside CI; fails in CI.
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
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      if (MountMustWork()) FAIL() << "/dev/fuse is not usable";
      GTEST_SKIP() << "no usable /dev/fuse here";
    }
    std::string error;
    PostgresCluster* cluster = SharedPostgresCluster(&error);
    if (!cluster) {
      if (PostgresMustWork()) FAIL() << error;
      GTEST_SKIP() << "no PostgreSQL cluster: " << error;
    }
    const std::string url = cluster->CreateDatabase(&error);
    ASSERT_FALSE(url.empty()) << error;
    ASSERT_EQ(first_.RunAdmin({"user", "add", "demo", "--database", url}, "two-servers-pw\n"), 0) << first_.Log();
    for (VServerProcess* server : {&first_, &second_}) {
      server->SetExtraArgs({"--database", url, "--gc-interval", "0"});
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

  // The script's last exit code, run until it succeeds, at most `tries`
  // times a quarter second apart.
  int ShUntilOk(const DriveMount& drive, const std::string& script, int tries) {
    int code = -1;
    for (int i = 0; i < tries && code != 0; ++i) {
      if (i > 0) usleep(250000);
      code = Sh(drive, script);
    }
    return code;
  }

  // Compares copy i in the mount with its original.
  static std::string Compare(int i) {
    return "cmp \"$L/f" + std::to_string(i) + "\" \"$M/sync/during/f" + std::to_string(i) + "\"";
  }

  TempDir scratch_{"nimbora-failover-e2e"};
  std::string local_ = scratch_.Sub("local", true);
  VServerProcess first_;
  VServerProcess second_;
};

TEST_F(DriveOnTwoServers, CopiesGoOnWithTheOtherServerAndNoneIsLost) {
  auto drive = Mount("mnt", "127.0.0.1,127.0.0.2");
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;

  // Originals of 1 byte to 300 KB, and files stored before the kill.
  ASSERT_EQ(Sh(*drive, "i=0; while [ $i -lt " + std::to_string(kCopies) +
                           " ]; do i=$((i+1)); head -c $((i * 7919 % 300000 + 1)) /dev/urandom > \"$L/f$i\"; done && "
                           "head -c 3000000 /dev/urandom > \"$L/big.bin\" && mkdir -p \"$M/sync/before\" "
                           "\"$M/sync/during\" && cp \"$L/big.bin\" \"$L/f1\" \"$M/sync/before/\""),
            0)
      << drive->Errors();

  // The copies, by kWriters writers side by side in the background, so that
  // the kill finds requests under way; each copy's number goes to `ok` or
  // `failed` as its cp ends.
  const std::string ok = scratch_.Sub("ok");
  const std::string failed = scratch_.Sub("failed");
  const std::string writers = std::to_string(kWriters);
  const std::string copies = "for w in $(seq 1 " + writers + "); do (i=$w; while [ $i -le " +
                             std::to_string(kCopies) + " ]; do if cp \"$L/f$i\" \"$M/sync/during/f$i\"; then " +
                             "echo $i >> \"" + ok + "\"; else echo $i >> \"" + failed + "\"; fi; i=$((i+" + writers +
                             ")); done) & done; wait";
  const pid_t writer =
      SpawnProgram("/bin/sh", {"-c", copies}, {"PATH=/usr/bin:/bin", "M=" + drive->dir(), "L=" + local_},
                   scratch_.Sub("writer.out"), scratch_.Sub("writer.err"));
  ASSERT_GT(writer, 0);
  // The server goes once a few copies are in, the others still to come.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NumbersIn(ok).size() + NumbersIn(failed).size() < 8 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  first_.Kill();
  const std::optional<int> ended = WaitForExit(writer, 180000);
  ASSERT_TRUE(ended.has_value()) << "the copies did not end";

  // The drive went on: most copies after the kill succeeded, and each that
  // succeeded reads back the same.
  const std::set<int> copied = NumbersIn(ok);
  const std::set<int> refused = NumbersIn(failed);
  EXPECT_EQ(copied.size() + refused.size(), static_cast<size_t>(kCopies));
  // The drive's one connection carries one request at a time: requests
  // made by the other writers meanwhile wait for the new login.
  EXPECT_LE(refused.size(), 1u) << "a lost server fails only the request under way";
  for (int i : copied) EXPECT_EQ(Sh(*drive, Compare(i)), 0) << "copy " << i << " read back different";
  // A failed copy succeeds when run again.
  for (int i : refused) {
    EXPECT_EQ(ShUntilOk(*drive, "cp \"$L/f" + std::to_string(i) + "\" \"$M/sync/during/\" && " + Compare(i), 20), 0)
        << drive->Errors();
  }
  EXPECT_EQ(drive->Stop(), 0) << drive->Errors();

  // The other server alone holds every file.
  auto check = Mount("check", "127.0.0.2");
  ASSERT_TRUE(check->Start(&error)) << error;
  for (int i = 1; i <= kCopies; ++i) EXPECT_EQ(Sh(*check, Compare(i)), 0) << "copy " << i << " is not stored";
  EXPECT_EQ(Sh(*check, "cmp \"$L/big.bin\" \"$M/sync/before/big.bin\" && cmp \"$L/f1\" \"$M/sync/before/f1\""), 0);
  std::string listing;
  ASSERT_EQ(Sh(*check, "ls -1 \"$M/sync/during\" | wc -l", &listing), 0);
  EXPECT_EQ(listing, std::to_string(kCopies) + "\n") << "no stray names";
  EXPECT_EQ(check->Stop(), 0) << check->Errors();
}

}  // namespace
}  // namespace nimbora_test
