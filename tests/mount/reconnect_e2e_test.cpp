// The mounted drive through a server restart: the real version server is
// killed (SIGKILL) and started again on the same port under the real mount.
// The drive stays mounted, calls fail while the server is gone, and once it is
// back the drive reconnects and logs in again by itself: what was written
// before reads back unchanged, and new writes work.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/mount/drive_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

class DriveThroughRestart : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      if (MountMustWork()) FAIL() << "/dev/fuse is not usable";
      GTEST_SKIP() << "no usable /dev/fuse here";
    }
    ASSERT_TRUE(server_.AddAccount("demo", "restart-pass-7")) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    drive_ = std::make_unique<DriveMount>(server_, "demo", "restart-pass-7", scratch_.Sub("mnt"),
                                          scratch_.Sub("work"), GetParam());
    ASSERT_TRUE(drive_->Start(&error)) << error;
  }

  int Sh(const std::string& script, std::string* out = nullptr, std::string* err = nullptr) {
    return RunShell(script, {"M=" + drive_->dir(), "L=" + local_}, out, err);
  }

  // Runs the script until it succeeds, at most `tries` times a quarter second
  // apart; its last exit code.
  int ShUntilOk(const std::string& script, int tries, std::string* out = nullptr) {
    int code = -1;
    for (int i = 0; i < tries; ++i) {
      std::string err;
      code = Sh(script, out, &err);
      if (code == 0) break;
      usleep(250000);
    }
    return code;
  }

  TempDir scratch_{"nimbora-reconnect-e2e"};
  std::string local_ = scratch_.Sub("local", true);
  VServerProcess server_;
  std::unique_ptr<DriveMount> drive_;
};

TEST_P(DriveThroughRestart, WrittenFilesReadBackAndNewWritesWorkAfterAKill) {
  // Local originals of every size class, copied in through the mount.
  ASSERT_EQ(Sh("printf 'small text\\n' > \"$L/small.txt\" && : > \"$L/empty\" && "
               "head -c 3000000 /dev/urandom > \"$L/big.bin\" && "
               "mkdir -p \"$M/sync/before/deep\" && cp \"$L/small.txt\" \"$L/empty\" \"$M/sync/before/\" && "
               "cp \"$L/big.bin\" \"$M/sync/before/deep/\""),
            0);
  const std::string compareBefore =
      "cmp \"$L/small.txt\" \"$M/sync/before/small.txt\" && cmp \"$L/empty\" \"$M/sync/before/empty\" && "
      "cmp \"$L/big.bin\" \"$M/sync/before/deep/big.bin\"";
  ASSERT_EQ(Sh(compareBefore), 0);

  server_.Kill();
  // While the server is gone, a call that needs it fails; the mount stays.
  std::string err;
  EXPECT_NE(Sh("mkdir \"$M/sync/while-down\"", nullptr, &err), 0);
  struct stat st;
  ASSERT_EQ(stat(drive_->dir().c_str(), &st), 0) << "the mount point is still there";

  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  // The first call after the restart may still be the one whose connection
  // broke; within a few tries the drive has logged in again.
  ASSERT_EQ(ShUntilOk("mkdir \"$M/sync/after\"", 40), 0) << drive_->Errors();
  EXPECT_EQ(Sh(compareBefore), 0) << "files written before the restart read back unchanged";
  std::string listing;
  EXPECT_EQ(Sh("ls -1 \"$M/sync/before\"", &listing), 0);
  EXPECT_EQ(listing, "deep\nempty\nsmall.txt\n");

  ASSERT_EQ(Sh("head -c 200000 /dev/urandom > \"$L/new.bin\" && cp \"$L/new.bin\" \"$M/sync/after/\""), 0)
      << drive_->Errors();
  EXPECT_EQ(Sh("cmp \"$L/new.bin\" \"$M/sync/after/new.bin\""), 0);

  // A second kill in the same mount: the reconnect is not a one-off.
  server_.Kill();
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  EXPECT_EQ(ShUntilOk("ls \"$M/sync/after\" >/dev/null && mkdir \"$M/sync/after-second\"", 40), 0)
      << drive_->Errors();
  EXPECT_EQ(Sh(compareBefore + " && cmp \"$L/new.bin\" \"$M/sync/after/new.bin\""), 0);

  EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, DriveThroughRestart, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbora_test
