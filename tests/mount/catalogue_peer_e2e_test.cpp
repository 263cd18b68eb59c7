// The drive against a server that knows only the message catalogue: the real
// server behind a relay that drops our extension fields (numbered from 1000)
// both ways. Everything that sends or reads them must still succeed and keep
// every byte: setting times (the server then adds a version instead of a
// time), copies inside the mount, and restoring from the recycle bin to
// another place (the server restores in place, so the drive moves the entry
// after). The result is then read through a new mount straight on the server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/mount/frame_relay.h"
#include "tests/mount/drive_mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

constexpr const char* kPassword = "catalogue-peer-password";

struct PeerCase {
  const char* name;
  const char* script;    // run with $S the mount's sync folder and $H its history
  const char* expected;  // what `cat` of the listed files gives afterwards
  const char* check;     // the files to cat, below $S
};

const PeerCase kCases[] = {
    {"touch_a_closed_file", "printf a > \"$S/t\" && touch -d '2020-01-02 03:04:05 UTC' \"$S/t\"", "a", "t"},
    {"touch_while_open", "exec 3>\"$S/o\"; printf o >&3; touch -d '2019-01-01 UTC' \"$S/o\"; exec 3>&-", "o", "o"},
    {"cp_keeps_the_time", "printf p > \"$S/p\" && cp -p \"$S/p\" \"$S/p2\"", "pp", "p p2"},
    {"copy_inside_the_mount", "head -c 300000 /dev/zero | tr '\\0' c > \"$S/c\" && cp \"$S/c\" \"$S/c2\" && "
                              "cmp \"$S/c\" \"$S/c2\" && printf ok", "ok", ""},
    {"restore_to_another_place",
     "mkdir \"$S/elsewhere\" && printf r > \"$S/r\" && rm \"$S/r\" && "
     "mv \"$H/recycle/r\" \"$S/elsewhere/r2\" && test ! -e \"$S/r\"", "r", "elsewhere/r2"},
    {"restore_a_directory_to_another_place",
     "mkdir \"$S/d\" \"$S/under\" && rmdir \"$S/d\" && mv \"$H/recycle/d\" \"$S/under/d2\" && "
     "test -d \"$S/under/d2\" && test ! -e \"$S/d\" && printf dir", "dir", ""},
};

class CataloguePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(server_.AddAccount("demo", kPassword)) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    FrameRelay::Options options;
    options.strip_extensions = true;
    proxy_ = std::make_unique<FrameRelay>(server_.port(), std::move(options));
    ASSERT_TRUE(proxy_->Start());
  }

  std::unique_ptr<DriveMount> NewDrive(const std::string& dir, uint16_t port) {
    auto drive = std::make_unique<DriveMount>(server_, "demo", kPassword, scratch_.Sub(dir), scratch_.Sub("work"), 1);
    if (port != 0) drive->SetServerPort(port);
    return drive;
  }

  int Sh(const DriveMount& drive, const std::string& script, std::string* out, std::string* err) {
    return RunShell("export LC_ALL=C; " + script, {"S=" + drive.At("sync"), "H=" + drive.At("history")}, out, err);
  }

  TempDir scratch_{"nimbora-catalogue-peer"};
  VServerProcess server_;
  std::unique_ptr<FrameRelay> proxy_;
};

TEST_F(CataloguePeer, EveryChangeSucceedsAndKeepsItsBytesWhenTheServerIgnoresExtensions) {
  std::unique_ptr<DriveMount> drive = NewDrive("through-relay", proxy_->port());
  std::string error;
  ASSERT_TRUE(drive->Start(&error)) << error;
  for (const PeerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string err;
    std::string dir = std::string("$S/") + c.name;
    ASSERT_EQ(Sh(*drive, "mkdir \"$S/" + std::string(c.name) + "\"", nullptr, nullptr), 0);
    std::string script = c.script;
    // Each case works in a folder of its own.
    std::string scoped = "S=\"$S/" + std::string(c.name) + "\"; " + script;
    if (*c.check != '\0') scoped += " && cd \"$S\" && cat " + std::string(c.check);
    EXPECT_EQ(Sh(*drive, scoped, &out, &err), 0) << err << drive->Errors();
    EXPECT_EQ(out, c.expected) << err;
  }
  ASSERT_EQ(drive->Stop(), 0) << drive->Errors();

  // Straight on the server, through a drive that has seen nothing yet.
  std::unique_ptr<DriveMount> direct = NewDrive("direct", 0);
  ASSERT_TRUE(direct->Start(&error)) << error;
  std::string out;
  std::string err;
  EXPECT_EQ(Sh(*direct,
               "cd \"$S\" && find . -type f | sort | while read f; do printf '%s=' \"$f\"; head -c 8 \"$f\"; "
               "echo; done; find . -type d | sort",
               &out, &err),
            0)
      << err;
  EXPECT_EQ(out,
            "./copy_inside_the_mount/c=cccccccc\n./copy_inside_the_mount/c2=cccccccc\n"
            "./cp_keeps_the_time/p=p\n./cp_keeps_the_time/p2=p\n"
            "./restore_to_another_place/elsewhere/r2=r\n"
            "./touch_a_closed_file/t=a\n./touch_while_open/o=o\n"
            ".\n./copy_inside_the_mount\n./cp_keeps_the_time\n./restore_a_directory_to_another_place\n"
            "./restore_a_directory_to_another_place/under\n./restore_a_directory_to_another_place/under/d2\n"
            "./restore_to_another_place\n./restore_to_another_place/elsewhere\n"
            "./touch_a_closed_file\n./touch_while_open\n");
  EXPECT_EQ(direct->Stop(), 0) << direct->Errors();
}

}  // namespace
}  // namespace nimbora_test
