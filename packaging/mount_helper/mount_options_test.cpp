// The mount helper's translation of "SERVER:PORT DIR -o OPTIONS" into the
// drive's switches, and its refusals.
#include "packaging/mount_helper/mount_options.h"

#include <gtest/gtest.h>

namespace {

// What PlanMount yields when no option adds a switch; the source and mount point passed in the
// first test must match these values.
const std::vector<std::string> kBase = {"/s", "192.0.2.7", "/p", "8887", "/l", "/mnt/x"};

// Extra switches come after the base ones, in the order the options were written, because whole
// vectors are compared and order counts.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> args = kBase;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Each row compares the complete plan apart from account_given. The long generic row contains a
// bare user, which must not produce /u, and threads=0, which must still produce /h 0 instead of
// being dropped.
TEST(MountOptionsTest, TranslatesTheDriveOptionsAndPassesOverGenericOnes) {
  struct Case {
    std::string options;
    bool sloppy;
    std::vector<std::string> args;
    std::string credentials;
    std::string log;
  } cases[] = {
      {"", false, kBase, "", "/var/lib/nimbora/tmp/nimbora-mount.log"},
      {"user=alice,finish=/srv/f,temp=/srv/t,threads=4", false,
       With({"/u", "alice", "/f", "/srv/f", "/t", "/srv/t", "/h", "4"}), "", "/srv/t/nimbora-mount.log"},
      {"credentials=/etc/nimbora/a.cred,log=/var/log/n.log", false, kBase, "/etc/nimbora/a.cred",
       "/var/log/n.log"},
      // What mount, systemd and fstab add: ignored as other network file systems do.
      {"rw,_netdev,noauto,nofail,defaults,x-systemd.automount,x-systemd.mount-timeout=30,user,nosuid,nodev,"
       "noatime,comment=systemd.automount,threads=0",
       false, With({"/h", "0"}), "", "/var/lib/nimbora/tmp/nimbora-mount.log"},
      {",,user=bob,,", false, With({"/u", "bob"}), "", "/var/lib/nimbora/tmp/nimbora-mount.log"},
      // mount -s: unknown options are passed over.
      {"vers=3,user=bob", true, With({"/u", "bob"}), "", "/var/lib/nimbora/tmp/nimbora-mount.log"},
  };
  for (const auto& c : cases) {
    MountPlan plan;
    std::string error;
    // A refusal ends the test here, since a refused plan may be half filled and the comparisons
    // below would mean nothing.
    ASSERT_TRUE(PlanMount({"192.0.2.7:8887", "/mnt/x", c.options, c.sloppy}, &plan, &error))
        << c.options << ": " << error;
    EXPECT_EQ(plan.drive_args, c.args) << c.options;
    EXPECT_EQ(plan.credentials_file, c.credentials) << c.options;
    EXPECT_EQ(plan.log_file, c.log) << c.options;
  }
}

TEST(MountOptionsTest, RefusesPasswordsUnknownOptionsAndBadValues) {
  // error_part is a fragment of the expected message, so a row pins down which check refused the
  // request, not the full wording.
  struct Case {
    std::string source;
    std::string options;
    bool sloppy;
    std::string error_part;
  } cases[] = {
      {"h:1", "password=secret", false, "never taken from the command line"},
      {"h:1", "user=a,pass=secret", true, "never taken from the command line"},  // not even when sloppy
      {"h:1", "pw=x", false, "credentials=FILE"},
      {"h:1", "vers=3", false, "unknown option 'vers=3'"},
      {"h:1", "ro", false, "no read-only mode"},
      {"h:1", "threads=11", false, "0 to 10"},
      {"h:1", "threads=-1", false, "0 to 10"},
      {"h:1", "threads=4x", false, "0 to 10"},
      {"h:1", "user=", false, "needs a value"},
      {"h:1", "finish", false, "needs a value"},
      {"h:1", "finish=relative/dir", false, "absolute directory"},
      {"h:1", "user=a,user=b", false, "given twice"},
      {"host", "", false, "not SERVER:PORT"},
      {"host:0", "", false, "not SERVER:PORT"},
      {"host:65536", "", false, "not SERVER:PORT"},
      {"host:80x", "", false, "not SERVER:PORT"},
      {":8887", "", false, "not SERVER:PORT"},
      {"/dev/sda1", "", false, "not SERVER:PORT"},
  };
  for (const auto& c : cases) {
    MountPlan plan;
    std::string error;
    EXPECT_FALSE(PlanMount({c.source, "/mnt/x", c.options, c.sloppy}, &plan, &error)) << c.options;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.source << " " << c.options << ": " << error;
    // The search is case-sensitive: the refusal's own hint password=SECRET does not match, while
    // the lower-case value from the rows would.
    EXPECT_EQ(error.find("secret"), std::string::npos) << "a refusal never repeats the password";
  }
  // The loop fixes the mount point, so the relative one needs a call of its own, with a good
  // source because that is checked first.
  MountPlan plan;
  std::string error;
  EXPECT_FALSE(PlanMount({"h:1", "relative/mnt", "", false}, &plan, &error));
}

}  // namespace
