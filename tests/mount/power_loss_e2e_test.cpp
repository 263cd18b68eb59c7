// Files copied onto the mounted drive, then the machine loses power: the
// finish directory is on a small file system of its own, whose device state
// is copied once the copies are done, as a power loss would leave it
// (tests/support/power_loss_disk.h). The server (its store elsewhere) and a
// new mount on that state must show every file with its bytes: no
// registration may outlive the content it names. Once with the drive's
// temporary directory on the same file system as the finish directory (its
// temporary files are moved into place), once on another (they are copied),
// and with the server's store on that disk as well. And a content file
// damaged after its registration is refused, not read as the file. Skips
// without /dev/fuse or a loop device outside CI; fails in CI.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "tests/mount/drive_mount.h"
#include "tests/mount/small_disk_server.h"
#include "tests/support/content_file.h"
#include "tests/support/power_loss_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

constexpr int kFiles = 12;

// Where the drive's temporary directory and the server's store are.
struct Layout {
  const char* name;
  bool temporaryOnTheDisk;  // beside the finish directory
  bool storeOnTheDisk;      // the server's data directory too
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class DriveOnADiskThatLosesPower : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override { StartServerOnASmallDisk(&disk_, &server_, "power-loss-pw", GetParam().storeOnTheDisk); }

  std::unique_ptr<DriveMount> Mount(const std::string& name, const std::string& work) {
    return std::make_unique<DriveMount>(server_, "demo", "power-loss-pw", scratch_.Sub(name), work, 2);
  }

  int Sh(const DriveMount& drive, const std::string& script, std::string* err) {
    return RunShell(script, {"M=" + drive.dir(), "L=" + local_}, nullptr, err);
  }

  TempDir scratch_{"nimbora-power-loss-e2e"};
  std::string local_ = scratch_.Sub("local", true);
  PowerLossDisk disk_;
  VServerProcess server_;
};

// Every file the store shows after the power loss reads back whole. All of
// them are shown unless the store is on the same disk: by default its last
// commits may then be lost with the power (the README says so), never a
// content that a surviving registration names.
TEST_P(DriveOnADiskThatLosesPower, EveryCopiedFileReadsBackWhole) {
  const Layout& layout = GetParam();
  const std::string work = layout.temporaryOnTheDisk ? disk_.dir() + "/work" : scratch_.Sub("work");
  ASSERT_TRUE(MakeDirs(work));
  auto drive = Mount("mnt", work);
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;

  // Originals of 1 byte to 300 KB and an empty one; copied in, one of them
  // then appended to (a second version of it), one made empty in the mount.
  std::string err;
  ASSERT_EQ(Sh(*drive,
               "i=0; while [ $i -lt " + std::to_string(kFiles) +
                   " ]; do i=$((i+1)); head -c $((i * 25013 % 300000 + 1)) /dev/urandom > \"$L/f$i\"; done && "
                   ": > \"$L/empty\" && mkdir -p \"$M/sync/d\" && cp \"$L\"/* \"$M/sync/d/\" && "
                   "head -c 5000 /dev/urandom >> \"$L/f3\" && cat \"$L/f3\" > \"$M/sync/d/f3\" && "
                   ": > \"$M/sync/d/made-empty\"",
               &err),
            0)
      << err << drive->Errors();
  // The drive ends once every closed file is registered.
  ASSERT_EQ(drive->Stop(), 0) << drive->Errors();

  ASSERT_TRUE(disk_.MountAfterPowerLoss(&error)) << error;
  ASSERT_TRUE(server_.Stop());
  server_.SetFinishDir(disk_.after_loss_dir() + "/finish");
  if (layout.storeOnTheDisk) server_.SetDataDir(disk_.after_loss_dir() + "/data");
  ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
  auto after = Mount("after", scratch_.Sub("after-work", true));
  ASSERT_TRUE(after->Start(&error)) << error;
  const bool allShown = !layout.storeOnTheDisk;
  const std::string missing = allShown ? "exit 1" : "continue";
  std::string out;
  ASSERT_EQ(RunShell("n=0; for f in \"$L\"/*; do g=\"$M/sync/d/$(basename \"$f\")\"; "
                     "[ -e \"$g\" ] || " + missing + "; cmp \"$f\" \"$g\" || exit 1; n=$((n+1)); done && "
                     "if [ -e \"$M/sync/d/made-empty\" ]; then [ ! -s \"$M/sync/d/made-empty\" ]; else " +
                         missing + "; fi; echo $n",
                     {"M=" + after->dir(), "L=" + local_}, &out, &err),
            0)
      << "a file the store shows after the power loss lost its bytes, or a file is missing: " << err
      << after->Errors();
  if (allShown) {
    EXPECT_EQ(out, std::to_string(kFiles + 1) + "\n");
  }
  EXPECT_EQ(after->Stop(), 0);
}

// A content file cut short, lengthened or gone after its registration (a disk
// that lost part of it, a hand that changed it) is not read as the file:
// reading fails with EIO, where the bytes would otherwise be wrong without a
// word, or the error would name a bad descriptor.
// Files whose content is whole still read.
TEST(DamagedContent, IsRefusedNotReadAsTheFileUntilTheBytesComeAgain) {
  NIMBORA_SKIP_WITHOUT_FUSE();
  TempDir scratch("nimbora-damaged-content");
  VServerProcess server;
  ASSERT_TRUE(server.AddAccount("demo", "damaged-pw"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error << server.Log();
  const std::string shortened(20000, 's'), lengthened(30000, 'l'), whole(10000, 'w'), missing(5000, 'm');
  {
    DriveMount drive(server, "demo", "damaged-pw", scratch.Sub("mnt"), scratch.Sub("work"), 1);
    ASSERT_TRUE(drive.Start(&error)) << error;
    ASSERT_TRUE(MakeDirs(drive.At("sync/d")));
    for (const auto& [name, bytes] :
         {std::pair{"shortened", shortened}, {"lengthened", lengthened}, {"whole", whole}, {"missing", missing}}) {
      ASSERT_TRUE(WriteFileBytes(drive.At(std::string("sync/d/") + name), bytes)) << name;
    }
    ASSERT_EQ(drive.Stop(), 0) << drive.Errors();
  }
  const std::string cut = ContentPath(server.finish_dir(), Sha1Of(shortened));
  ASSERT_EQ(::truncate(cut.c_str(), 100), 0) << cut;
  const std::string grown = ContentPath(server.finish_dir(), Sha1Of(lengthened));
  ASSERT_EQ(::truncate(grown.c_str(), 40000), 0) << grown;
  ASSERT_EQ(::unlink(ContentPath(server.finish_dir(), Sha1Of(missing)).c_str()), 0);

  DriveMount drive(server, "demo", "damaged-pw", scratch.Sub("mnt2"), scratch.Sub("work2"), 1);
  ASSERT_TRUE(drive.Start(&error)) << error;
  for (const char* name : {"shortened", "lengthened", "missing"}) {
    const std::string path = drive.At(std::string("sync/d/") + name);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    char buffer[4096];
    errno = 0;
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1) << name << " read from a damaged content file";
    EXPECT_EQ(errno, EIO) << name;
    ::close(fd);
  }
  EXPECT_EQ(ReadFileBytes(drive.At("sync/d/whole")), whole);

  // The same bytes copied in again take the damaged files' places: both
  // copies are stored, and the damaged files read whole again.
  for (const auto& [name, bytes] : {std::pair{"shortened", shortened}, {"lengthened", lengthened}}) {
    ASSERT_TRUE(WriteFileBytes(drive.At(std::string("sync/again-") + name), bytes)) << name;
    EXPECT_EQ(ReadFileBytes(drive.At(std::string("sync/d/") + name)), bytes) << name;
  }
  EXPECT_EQ(ReadFileBytes(ContentPath(server.finish_dir(), Sha1Of(shortened))), shortened);
  EXPECT_EQ(ReadFileBytes(ContentPath(server.finish_dir(), Sha1Of(lengthened))), lengthened);
  EXPECT_EQ(drive.Stop(), 0) << drive.Errors();
}

// A content name that holds no content file the server can use (here a link
// to nothing; for a moment, a name the content sweep is removing) does not
// keep the bytes that hash to it out of the store: the copy that finds the
// name taken, and that the server then refuses for want of its content,
// places its bytes there and is stored. The same for a new empty file, whose
// creation places the empty content.
TEST(DamagedContent, ANameHoldingNoContentFileIsTakenByTheNextCopyOfItsBytes) {
  NIMBORA_SKIP_WITHOUT_FUSE();
  TempDir scratch("nimbora-missing-content");
  VServerProcess server;
  ASSERT_TRUE(server.AddAccount("demo", "missing-pw"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error << server.Log();
  const std::map<std::string, std::string> files = {{"copy.txt", "bytes whose content name holds nothing\n"},
                                                    {"empty.txt", ""}};
  for (const auto& [name, bytes] : files) {
    const std::string content = ContentPath(server.finish_dir(), Sha1Of(bytes));
    ASSERT_TRUE(MakeDirs(content.substr(0, content.rfind('/'))));
    ASSERT_EQ(::symlink("gone", content.c_str()), 0) << content;
  }

  DriveMount drive(server, "demo", "missing-pw", scratch.Sub("mnt"), scratch.Sub("work"), 1);
  ASSERT_TRUE(drive.Start(&error)) << error;
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(WriteFileBytes(drive.At("sync/" + name), bytes)) << name << ": the open or the close failed";
    struct stat st {};
    const std::string content = ContentPath(server.finish_dir(), Sha1Of(bytes));
    EXPECT_TRUE(::lstat(content.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(ReadFileBytes(content), bytes) << name;
  }
  EXPECT_EQ(drive.Stop(), 0) << drive.Errors();
  DriveMount again(server, "demo", "missing-pw", scratch.Sub("mnt2"), scratch.Sub("work2"), 1);
  ASSERT_TRUE(again.Start(&error)) << error;
  for (const auto& [name, bytes] : files) {
    struct stat st {};
    EXPECT_EQ(::stat(again.At("sync/" + name).c_str(), &st), 0) << name << " is not stored";
    EXPECT_EQ(ReadFileBytes(again.At("sync/" + name)), bytes) << name;
  }
  EXPECT_EQ(again.Stop(), 0) << again.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DriveOnADiskThatLosesPower,
    ::testing::Values(Layout{"TemporaryDirectoryBesideTheFinishDirectory", true, false},
                      Layout{"TemporaryDirectoryOnAnotherFileSystem", false, false},
                      Layout{"StoreOnTheSameDisk", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbora_test
