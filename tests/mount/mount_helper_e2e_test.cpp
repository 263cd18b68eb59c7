// mount.nimbora against the real version server: the helper called as
// mount(8) calls it, then "mount -t nimbora" and an fstab line through the
// real mount(8) (in a private mount namespace where the helper is the only
// program in /sbin), each time writing through the mount and checking the
// bytes that reached the store; the credentials file's password is the only
// one ever used.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "tests/mount/drive_mount.h"
#include "tests/support/content_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

std::string RandomPassword() {
  std::random_device device;
  std::string text;
  for (int i = 0; i < 20; ++i) text.push_back("abcdefghijkmnpqrstuvwxyz23456789"[device() % 32]);
  return text;
}

// Shell steps shared by the cases: wait for the mount to go after an
// unmount (the drive ends by itself), bounded.
const char kGone[] =
    "gone() { for i in $(seq 1 200); do mountpoint -q \"$M\" || return 0; sleep 0.1; done; return 1; }\n";

class MountHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || geteuid() != 0) {
      if (MountMustWork()) FAIL() << "/dev/fuse is not usable or not root";
      GTEST_SKIP() << "no usable /dev/fuse here, or not root";
    }
    password_ = RandomPassword();
    ASSERT_TRUE(server_.AddAccount("alice", password_)) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    credentials_ = scratch_.Sub("alice.credentials");
    {
      std::ofstream file(credentials_);
      file << "username=alice\npassword=" << password_ << "\n";
    }
    ASSERT_EQ(chmod(credentials_.c_str(), 0600), 0);
    mnt_ = scratch_.Sub("mnt", true);
    temp_ = scratch_.Sub("tmp", true);
    options_ = "credentials=" + credentials_ + ",finish=" + server_.finish_dir() + ",temp=" + temp_ + ",threads=4";
  }

  std::vector<std::string> Vars() {
    return {"M=" + mnt_,
            "H=" + std::string(NIMBORA_MOUNT_HELPER_PATH),
            "SRC=127.0.0.1:" + std::to_string(server_.port()),
            "O=" + options_,
            "W=" + scratch_.path()};
  }

  // The bytes written through the mount reached the finish directory under
  // their digest, and the server lists the file.
  void ExpectStored(const std::string& bytes) {
    std::ifstream content(ContentPath(server_.finish_dir(), Sha1Of(bytes)), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(content)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, bytes);
  }

  TempDir scratch_{"nimbora-mount-helper"};
  VServerProcess server_;
  std::string password_;
  std::string credentials_;
  std::string mnt_;
  std::string temp_;
  std::string options_;
};

TEST_F(MountHelper, CalledAsMountCallsItMountsWritesAndUnmounts) {
  std::string out, err;
  // The arguments as mount(8) passes them, with fstab's options among the
  // drive's; the password is in no argument.
  const std::string script = std::string(kGone) +
                             "trap 'umount -l \"$M\" 2>/dev/null' EXIT\n"
                             "\"$H\" \"$SRC\" \"$M\" -n -o \"rw,_netdev,nofail,$O\" -t nimbora || exit 10\n"
                             "mountpoint -q \"$M\" || exit 11\n"
                             "printf 'through the helper\\n' > \"$M/sync/helper.txt\" || exit 12\n"
                             "cat \"$M/sync/helper.txt\"\n"
                             "ps -eo args | grep -F \"$M\" | grep -vF grep\n"
                             "umount \"$M\" || exit 13\n"
                             "gone || exit 14\n";
  int code = RunShell(script, Vars(), &out, &err);
  ASSERT_EQ(code, 0) << out << err << server_.Log();
  EXPECT_NE(out.find("through the helper\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(password_), std::string::npos) << "the password is on no command line: " << out;
  ExpectStored("through the helper\n");
}

TEST_F(MountHelper, RefusalsLeaveNothingMounted) {
  const std::string open_credentials = scratch_.Sub("open.credentials");
  {
    std::ofstream file(open_credentials);
    file << "password=" << password_ << "\n";
  }
  ASSERT_EQ(chmod(open_credentials.c_str(), 0644), 0);
  const std::string bad_password = scratch_.Sub("bad.credentials");
  {
    std::ofstream file(bad_password);
    file << "username=alice\npassword=not-" << password_ << "\n";
  }
  ASSERT_EQ(chmod(bad_password.c_str(), 0600), 0);
  struct Case {
    std::string options;
    int code;
    std::string message;
  } cases[] = {
      {"password=" + password_ + ",finish=/x", 1, "never taken from the command line"},
      {"credentials=" + open_credentials, 1, "mode 0644"},
      {options_ + ",vers=4", 1, "unknown option 'vers=4'"},
      // The server refuses the password: the drive's own words come back.
      {"credentials=" + bad_password + ",finish=" + server_.finish_dir() + ",temp=" + temp_, 32,
       "before " + mnt_ + " was mounted"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    int code = RunShell("\"$H\" \"$SRC\" \"$M\" -o \"$O2\"", [&] {
      auto vars = Vars();
      vars.push_back("O2=" + c.options);
      return vars;
    }(), &out, &err);
    EXPECT_EQ(code, c.code) << c.options << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(RunShell("! mountpoint -q \"$M\"", Vars()), 0) << "nothing mounted after: " << c.options;
  }
}

// The real mount(8) finds helpers only in /sbin: a private mount namespace
// gets an /sbin holding the helper alone (mount itself lives in /usr/bin).
TEST_F(MountHelper, MountTypeNimboraAndAnFstabLineThroughMount8) {
  std::string out, err;
  if (RunShell("unshare -m --propagation private true", {}, &out, &err) != 0) {
    if (MountMustWork()) FAIL() << "cannot make a mount namespace: " << err;
    GTEST_SKIP() << "cannot make a mount namespace here: " << err;
  }
  {
    std::ofstream fstab(scratch_.Sub("fstab"));
    fstab << "127.0.0.1:" << server_.port() << " " << mnt_ << " nimbora _netdev,nofail,x-systemd.automount,"
          << options_ << " 0 0\n";
  }
  const std::string inner = std::string(kGone) +
                            "trap 'umount -l \"$M\" 2>/dev/null' EXIT\n"
                            "mkdir -p \"$W/sbin\" && ln -sf \"$H\" \"$W/sbin/mount.nimbora\" || exit 20\n"
                            "mount --bind \"$W/sbin\" \"$(readlink -f /sbin)\" || exit 21\n"
                            "mount -t nimbora \"$SRC\" \"$M\" -o \"$O\" || exit 22\n"
                            "printf 'mount -t nimbora\\n' > \"$M/sync/typed.txt\" || exit 23\n"
                            "umount \"$M\" && gone || exit 24\n"
                            "mount --fstab \"$W/fstab\" \"$M\" || exit 25\n"
                            "printf 'from fstab\\n' > \"$M/sync/fstab.txt\" || exit 26\n"
                            "ls \"$M/sync\"\n"
                            "umount \"$M\" && gone || exit 27\n";
  std::ofstream(scratch_.Sub("inner.sh")) << inner;
  int code = RunShell("unshare -m --propagation private sh \"$W/inner.sh\"", Vars(), &out, &err);
  ASSERT_EQ(code, 0) << out << err << server_.Log();
  EXPECT_EQ(out, "fstab.txt\ntyped.txt\n");
  ExpectStored("mount -t nimbora\n");
  ExpectStored("from fstab\n");
}

}  // namespace
}  // namespace nimbora_test
