// The finish directory's file system fills up under copies onto the mounted
// drive and under an upload: every copy that succeeded reads back whole, also
// on a new mount; one that failed said "No space left on device" and holds at
// most a prefix of its bytes, as on a local disk; paxload names each file it
// could not store; and no name in the finish directory ever holds other bytes
// than its digest says. Once with the drive's temporary directory on the
// full file system, once elsewhere. Skips without /dev/fuse or a loop device
// outside CI; fails in CI.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/mount/drive_mount.h"
#include "tests/mount/small_disk_server.h"
#include "tests/support/power_loss_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

// Copies of 6 MB onto a 64 MiB file system: the last ones cannot fit.
constexpr int kCopies = 14;

struct Layout {
  const char* name;
  bool temporaryOnTheDisk;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Checks, for every local file $L/NAME copied to $M/sync/d/NAME, that a
// copy that succeeded ($L/NAME.ok exists) reads back whole and any other is
// missing, empty or a prefix of its bytes; prints how many succeeded.
constexpr const char* kCheckCopies =
    "ok=0; for f in \"$L\"/f*; do case \"$f\" in *.ok) continue;; esac; g=\"$M/sync/d/$(basename \"$f\")\"; "
    "if [ -e \"$f.ok\" ]; then cmp \"$f\" \"$g\" || exit 1; ok=$((ok+1)); "
    "elif [ -e \"$g\" ]; then cmp -n \"$(stat -c %s \"$g\")\" \"$f\" \"$g\" || exit 1; fi; done; echo $ok";

// Every file below the finish directory is a content file named by the
// SHA-1 of its bytes: nothing half written, nothing left under a private name.
constexpr const char* kCheckFinish =
    "find \"$F\" -type f ! -name .nimbora-finish | while read -r c; do [ \"$(basename \"$c\")\" = \"$(sha1sum < \"$c\" | cut -c1-40)\" ] "
    "|| { echo \"$c\"; exit 1; }; done";

class SmallFinishDisk : public ::testing::Test {
 protected:
  void SetUp() override { StartServerOnASmallDisk(&disk_, &server_, "full-disk-pw", false); }

  std::unique_ptr<DriveMount> Mount(const std::string& name, const std::string& work) {
    return std::make_unique<DriveMount>(server_, "demo", "full-disk-pw", scratch_.Sub(name), work, 2);
  }

  int Sh(const DriveMount& drive, const std::string& script, std::string* out, std::string* err) {
    return RunShell(script, {"M=" + drive.dir(), "L=" + local_, "F=" + server_.finish_dir(), "D=" + disk_.dir()},
                    out, err);
  }

  TempDir scratch_{"nimbora-full-disk-e2e"};
  std::string local_ = scratch_.Sub("local", true);
  PowerLossDisk disk_;
  VServerProcess server_;
};

class DriveOnAFullDisk : public SmallFinishDisk, public ::testing::WithParamInterface<Layout> {};

TEST_P(DriveOnAFullDisk, EveryCopyIsWholeOrReportedAndNoContentNameLies) {
  const std::string work = GetParam().temporaryOnTheDisk ? disk_.dir() + "/work" : scratch_.Sub("work");
  ASSERT_TRUE(MakeDirs(work));
  auto drive = Mount("mnt", work);
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;

  std::string out, err;
  ASSERT_EQ(Sh(*drive,
               "mkdir \"$M/sync/d\" && i=0; while [ $i -lt " + std::to_string(kCopies) +
                   " ]; do i=$((i+1)); head -c 6000000 /dev/urandom > \"$L/f$i\"; "
                   "if cp \"$L/f$i\" \"$M/sync/d/f$i\" 2>> \"$L/errors\"; then : > \"$L/f$i.ok\"; fi; done; "
                   "cat \"$L/errors\"",
               &out, &err),
            0)
      << err << drive->Errors();
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << "the disk never filled:\n" << out;
  EXPECT_EQ(out.find("Input/output error"), std::string::npos) << out;
  ASSERT_EQ(Sh(*drive, kCheckCopies, &out, &err), 0) << "a copy lost its bytes: " << err;
  const std::string copied = out;
  EXPECT_NE(copied, "0\n");
  EXPECT_NE(copied, std::to_string(kCopies) + "\n");

  // An upload onto the full disk: what it could not store is named with the
  // reason, and the rest is stored whole.
  ASSERT_EQ(Sh(*drive,
               "mkdir -p \"$L/up\" && for i in 1 2 3; do head -c 6000000 /dev/urandom > \"$L/up/big$i\"; "
               "printf 'small %s' $i > \"$L/up/small$i\"; done",
               nullptr, &err),
            0)
      << err;
  const std::string upload = std::string("NIMBORA_PASSWORD=full-disk-pw '") + NIMBORA_PAXLOAD_PATH +
                             "' /i \"$L/up\" /f \"$F\" /t \"$L\" /s 127.0.0.1 /p " +
                             std::to_string(server_.port()) + " /u demo";
  const int uploaded = Sh(*drive, upload + " 2> \"$L/upload-errors\"", &out, &err);
  const std::string reported = ReadFileBytes(local_ + "/upload-errors");
  EXPECT_EQ(uploaded, 2) << reported;
  EXPECT_NE(reported.find("' not uploaded: No space left on device!\n"), std::string::npos) << reported;
  ASSERT_EQ(Sh(*drive,
               "for f in \"$L\"/up/*; do g=\"$M/oneway/up/$(basename \"$f\")\"; "
               "if [ -e \"$g\" ]; then cmp \"$f\" \"$g\" || exit 1; "
               "else grep -qF \"'$f' not uploaded: \" \"$L/upload-errors\" || { echo \"$f\"; exit 1; }; fi; done",
               &out, &err),
            0)
      << "an uploaded file lost its bytes, or a file was left out without a word: " << out << err;
  ASSERT_EQ(Sh(*drive, kCheckFinish, &out, &err), 0) << "a content name holds other bytes: " << out << err;
  ASSERT_EQ(drive->Stop(), 0) << drive->Errors();

  // A new mount shows the same.
  auto after = Mount("after", scratch_.Sub("after-work", true));
  ASSERT_TRUE(after->Start(&error)) << error;
  ASSERT_EQ(Sh(*after, kCheckCopies, &out, &err), 0) << "a copy lost its bytes after a new mount: " << err;
  EXPECT_EQ(out, copied);
  EXPECT_EQ(after->Stop(), 0);
}

// A file whose last close comes while the finish directory's file system is
// full (filled here by another file) is kept by the drive and stored once
// there is room again, with no further call of the program: a redirect that
// never looks at its close loses nothing.
TEST_F(SmallFinishDisk, AFileClosedWhileTheFinishDirectoryIsFullIsStoredOnceThereIsRoom) {
  auto drive = Mount("mnt", scratch_.Sub("work", true));
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;
  std::string out, err;
  // The empty content is in place before the disk fills, so that the open
  // below succeeds and only the close meets the full disk.
  ASSERT_EQ(Sh(*drive, "mkdir \"$M/sync/d\" && : > \"$M/sync/d/empty\" && head -c 3000000 /dev/urandom > \"$L/f\"",
               &out, &err), 0) << err;
  Sh(*drive, "head -c 200000000 /dev/zero > \"$D/filler\"", &out, &err);
  ASSERT_NE(Sh(*drive, "head -c 4096 /dev/zero > \"$D/more\"", &out, &err), 0) << "the disk did not fill";
  EXPECT_NE(Sh(*drive, "cat \"$L/f\" > \"$M/sync/d/f\"", &out, &err), 0) << "a close with no room succeeded";
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  ASSERT_EQ(Sh(*drive, "rm -f \"$D/filler\" \"$D/more\"", &out, &err), 0) << err;

  auto other = Mount("other", scratch_.Sub("other-work", true));
  ASSERT_TRUE(other->Start(&error)) << error;
  int stored = -1;
  for (int i = 0; i < 160 && stored != 0; ++i) {
    stored = Sh(*other, "cmp -s \"$L/f\" \"$M/sync/d/f\"", &out, &err);
    if (stored != 0) usleep(250000);
  }
  EXPECT_EQ(stored, 0) << "the file was not stored once there was room" << drive->Errors() << server_.Log();
  ASSERT_EQ(Sh(*drive, kCheckFinish, &out, &err), 0) << "a content name holds other bytes: " << out << err;
  EXPECT_EQ(other->Stop(), 0) << other->Errors();
  EXPECT_EQ(drive->Stop(), 0) << drive->Errors();
}

INSTANTIATE_TEST_SUITE_P(Layouts, DriveOnAFullDisk,
                         ::testing::Values(Layout{"temporaryOnTheDisk", true}, Layout{"temporaryElsewhere", false}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbora_test
