// The mounted drive through a server restart: the real version server is
// killed (SIGKILL) and started again on the same port under the real mount.
// The drive stays mounted; a call made while the server is briefly gone waits
// for it and succeeds; calls fail once it has been gone for longer than the
// drive waits; once it is back the drive reconnects and logs in again by
// itself: what was written before reads back unchanged, and new writes work.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/mount/drive_mount.h"
#include "tests/mount/frame_relay.h"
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

  // A restart: calls made while the server is gone wait for it, and succeed.
  server_.Kill();
  std::string error;
  int madeMeanwhile = -1;
  std::thread meanwhile([&] {
    madeMeanwhile = Sh("mkdir \"$M/sync/while-down\" && cp \"$L/small.txt\" \"$M/sync/while-down/\"");
  });
  usleep(1500000);
  const bool restarted = server_.Restart(&error);
  meanwhile.join();
  ASSERT_TRUE(restarted) << error << server_.Log();
  EXPECT_EQ(madeMeanwhile, 0) << drive_->Errors();
  EXPECT_EQ(Sh("cmp \"$L/small.txt\" \"$M/sync/while-down/small.txt\""), 0);
  ASSERT_EQ(Sh("mkdir \"$M/sync/after\""), 0) << drive_->Errors();
  EXPECT_EQ(Sh(compareBefore), 0) << "files written before the restart read back unchanged";
  std::string listing;
  EXPECT_EQ(Sh("ls -1 \"$M/sync/before\"", &listing), 0);
  EXPECT_EQ(listing, "deep\nempty\nsmall.txt\n");

  ASSERT_EQ(Sh("head -c 200000 /dev/urandom > \"$L/new.bin\" && cp \"$L/new.bin\" \"$M/sync/after/\""), 0)
      << drive_->Errors();
  EXPECT_EQ(Sh("cmp \"$L/new.bin\" \"$M/sync/after/new.bin\""), 0);

  // A server that stays away: calls fail once the drive has waited for it,
  // and the mount stays. The reconnect is not a one-off either.
  server_.Kill();
  std::string err;
  EXPECT_NE(Sh("mkdir \"$M/sync/while-away\"", nullptr, &err), 0);
  struct stat st;
  const bool answered = stat(drive_->dir().c_str(), &st) == 0 || errno != ENOTCONN;
  ASSERT_TRUE(answered) << "the drive still answers at its mount point";
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  EXPECT_EQ(ShUntilOk("ls \"$M/sync/after\" >/dev/null && mkdir \"$M/sync/after-second\"", 40), 0)
      << drive_->Errors();
  EXPECT_EQ(Sh(compareBefore + " && cmp \"$L/new.bin\" \"$M/sync/after/new.bin\""), 0);
  EXPECT_EQ(Sh("test -d \"$M/sync/while-away\""), 1) << "the failed call made nothing";

  EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
}

// A registration whose connection is cut: before the server sees it, or
// after the server served it and before the reply (a server killed at either
// moment). The drive settles it with a listing and sends again one that did
// not take effect, so the copy succeeds and the file holds its bytes, with
// as many versions as a copy nobody cut.
TEST(LostRegistration, IsSettledAndSentAgainWhenItDidNotTakeEffect) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    if (MountMustWork()) FAIL() << "/dev/fuse is not usable";
    GTEST_SKIP() << "no usable /dev/fuse here";
  }
  TempDir scratch("nimbora-lost-registration");
  VServerProcess server;
  ASSERT_TRUE(server.AddAccount("demo", "lost-pass-3")) << server.Log();
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error << server.Log();

  // The registration to cut: of this name, the empty one a create makes or
  // one with bytes; cut once.
  struct Target {
    std::mutex lock;
    std::string name;
    bool createOnly = false;
    FrameRelay::Verdict verdict = FrameRelay::Verdict::kForward;
    bool cut = false;
  } target;
  FrameRelay::Options options;
  options.judge = [&target](const comm_web2vs::Package& request) {
    std::lock_guard<std::mutex> guard(target.lock);
    if (target.cut || request.type() != comm_web2vs::PKG_UPDATE_FILE) return FrameRelay::Verdict::kForward;
    const comm_web2vs::UpdateFile& update = request.update_file();
    if (update.file_name() != target.name || update.create_only() != target.createOnly) {
      return FrameRelay::Verdict::kForward;
    }
    target.cut = true;
    return target.verdict;
  };
  FrameRelay relay(server.port(), std::move(options));
  ASSERT_TRUE(relay.Start());
  DriveMount drive(server, "demo", "lost-pass-3", scratch.Sub("mnt"), scratch.Sub("work"), 1);
  drive.SetServerPort(relay.port());
  ASSERT_TRUE(drive.Start(&error)) << error;
  const std::string local = scratch.Sub("local", true);
  auto sh = [&](const std::string& script, std::string* out = nullptr) {
    return RunShell(script, {"M=" + drive.dir(), "L=" + local}, out);
  };
  ASSERT_EQ(sh("mkdir \"$M/sync/cut\" && head -c 100000 /dev/urandom > \"$L/bytes\" && "
               "printf old > \"$M/sync/cut/control-old\" && cp \"$L/bytes\" \"$M/sync/cut/control-new\" && "
               "cp \"$L/bytes\" \"$M/sync/cut/control-old\""),
            0);

  const struct {
    const char* name;
    bool existing;  // a new version of a file, else a new file
    bool createOnly;
    FrameRelay::Verdict verdict;
  } cases[] = {
      {"new-cut-before", false, false, FrameRelay::Verdict::kCutBefore},
      {"new-cut-after", false, false, FrameRelay::Verdict::kCutAfter},
      {"created-cut-before", false, true, FrameRelay::Verdict::kCutBefore},
      {"created-cut-after", false, true, FrameRelay::Verdict::kCutAfter},
      {"old-cut-before", true, false, FrameRelay::Verdict::kCutBefore},
      {"old-cut-after", true, false, FrameRelay::Verdict::kCutAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "\"$M/sync/cut/" + std::string(c.name) + "\"";
    if (c.existing) {
      ASSERT_EQ(sh("printf old > " + file), 0);
    }
    {
      std::lock_guard<std::mutex> guard(target.lock);
      target.name = c.name;
      target.createOnly = c.createOnly;
      target.verdict = c.verdict;
      target.cut = false;
    }
    EXPECT_EQ(sh("cp \"$L/bytes\" " + file), 0) << drive.Errors();
    {
      std::lock_guard<std::mutex> guard(target.lock);
      EXPECT_TRUE(target.cut) << "the relay saw no such registration";
    }
  }
  ASSERT_EQ(drive.Stop(), 0) << drive.Errors();

  // Straight on the server, through a drive that has seen nothing yet.
  DriveMount direct(server, "demo", "lost-pass-3", scratch.Sub("direct"), scratch.Sub("work"), 1);
  ASSERT_TRUE(direct.Start(&error)) << error;
  auto versions = [&](const std::string& name) {
    std::string out;
    RunShell("ls \"$D/history/sync/cut/" + name + "\" | wc -l", {"D=" + direct.dir()}, &out);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunShell("cmp \"$L/bytes\" \"$D/sync/cut/" + std::string(c.name) + "\"",
                       {"D=" + direct.dir(), "L=" + local}),
              0);
    EXPECT_EQ(versions(c.name), versions(c.existing ? "control-old" : "control-new"));
  }
  EXPECT_EQ(direct.Stop(), 0) << direct.Errors();
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, DriveThroughRestart, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbora_test
