// The mounted drive used as a person uses it: the real `nimbora` against the
// real version server on 127.0.0.1, driven through ordinary tools (cp, cat,
// dd, mv, rm, df, ...). Every case runs with one worker thread and with four.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount/drive_mount.h"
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

class MountedDrive : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    password_ = RandomPassword();
    ASSERT_TRUE(server_.AddAccount("demo", password_)) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    drive_ = NewDrive("mnt", "work");
    ASSERT_TRUE(drive_->Start(&error)) << error;
  }

  std::unique_ptr<DriveMount> NewDrive(const std::string& mountName, const std::string& workName) {
    return std::make_unique<DriveMount>(server_, "demo", password_, scratch_.Sub(mountName),
                                        scratch_.Sub(workName), GetParam());
  }

  // Runs a shell script with $M the mount, $L a local scratch directory.
  int Sh(const std::string& script, std::string* out = nullptr, std::string* err = nullptr) {
    return RunShell(script, {"M=" + drive_->dir(), "L=" + scratch_.Sub("local", true)}, out, err);
  }

  std::string Out(const std::string& script) {
    std::string out;
    std::string err;
    int code = Sh(script, &out, &err);
    EXPECT_EQ(code, 0) << script << "\n" << err;
    return out;
  }

  // A second drive of the account, started, with the variables of one round
  // directory for both ($T on it, $H on this one, as RoundDirectories gives
  // them); null, with a failure, when it does not start.
  std::unique_ptr<DriveMount> StartOtherDrive(std::vector<std::string>* vars) {
    auto other = NewDrive("mnt2", "work2");
    std::string error;
    if (!other->Start(&error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    *vars = RoundDirectories(*other, 1).front();
    return other;
  }

  // Fresh directories sync/r1 .. sync/rN, made through this drive before
  // either mount lists "sync" (so that both know them all): round i + 1 gets
  // $T, its directory on the other mount, and $H, on this one.
  std::vector<std::vector<std::string>> RoundDirectories(const DriveMount& other, size_t rounds) {
    std::vector<std::vector<std::string>> vars;
    for (size_t round = 1; round <= rounds; ++round) {
      const std::string dir = "sync/r" + std::to_string(round);
      EXPECT_TRUE(MakeDirs(drive_->At(dir)));
      vars.push_back({"T=" + other.At(dir), "H=" + drive_->At(dir)});
    }
    return vars;
  }

  TempDir scratch_{"nimbora-mount-e2e"};
  VServerProcess server_;
  std::string password_;
  std::unique_ptr<DriveMount> drive_;
};

TEST_P(MountedDrive, RootShowsSyncAndOnewayAndDfDescribesTheVolume) {
  EXPECT_EQ(Out("ls -1 \"$M\""), "history\noneway\nsync\n");
  EXPECT_EQ(Out("stat -c '%F' \"$M/sync\" \"$M/oneway\""), "directory\ndirectory\n");
  std::string df = Out("df -P -k \"$M\" | tail -n 1");
  EXPECT_EQ(df.rfind("nimbora ", 0), 0u) << df;
  long long total = std::stoll(df.substr(df.find_first_of("0123456789")));
  EXPECT_GT(total, 0);
}

TEST_P(MountedDrive, FilesAndDirectoriesWithOrdinaryTools) {
  // Nested directories and a file written, read, appended to and patched.
  Out("mkdir -p \"$M/sync/a/b/c\" && printf 'hello world\\n' > \"$M/sync/a/b/c/f.txt\"");
  EXPECT_EQ(Out("cat \"$M/sync/a/b/c/f.txt\""), "hello world\n");
  EXPECT_EQ(Out("head -c 5 \"$M/sync/a/b/c/f.txt\""), "hello");
  Out("printf 'again\\n' >> \"$M/sync/a/b/c/f.txt\"");
  EXPECT_EQ(Out("cat \"$M/sync/a/b/c/f.txt\""), "hello world\nagain\n");
  Out("printf 'WORLD' | dd of=\"$M/sync/a/b/c/f.txt\" bs=1 seek=6 conv=notrunc 2>/dev/null");
  EXPECT_EQ(Out("cat \"$M/sync/a/b/c/f.txt\""), "hello WORLD\nagain\n");
  EXPECT_EQ(Out("stat -c %s \"$M/sync/a/b/c/f.txt\""), "18\n");

  // Moved within a directory and across directories.
  Out("mv \"$M/sync/a/b/c/f.txt\" \"$M/sync/a/b/c/g.txt\" && mv \"$M/sync/a/b/c/g.txt\" \"$M/sync/a/g.txt\"");
  EXPECT_EQ(Out("ls -1 \"$M/sync/a\""), "b\ng.txt\n");
  EXPECT_EQ(Out("ls -1 \"$M/sync/a/b/c\""), "");
  EXPECT_EQ(Out("cat \"$M/sync/a/g.txt\""), "hello WORLD\nagain\n");

  // An editor's save: write a temporary file, rename it over the original.
  Out("printf 'saved by an editor\\n' > \"$M/sync/a/.g.txt.swp\" && mv -f \"$M/sync/a/.g.txt.swp\" \"$M/sync/a/g.txt\"");
  EXPECT_EQ(Out("cat \"$M/sync/a/g.txt\""), "saved by an editor\n");
  EXPECT_EQ(Out("ls -1A \"$M/sync/a\""), "b\ng.txt\n");

  // Emptied, then removed; a directory with entries is refused.
  Out("truncate -s 0 \"$M/sync/a/g.txt\"");
  EXPECT_EQ(Out("stat -c %s \"$M/sync/a/g.txt\"; cat \"$M/sync/a/g.txt\""), "0\n");
  std::string err;
  EXPECT_NE(Sh("rmdir \"$M/sync/a\"", nullptr, &err), 0);
  EXPECT_NE(err.find("not empty"), std::string::npos) << err;
  Out("rm \"$M/sync/a/g.txt\" && rmdir \"$M/sync/a/b/c\" \"$M/sync/a/b\" \"$M/sync/a\"");
  EXPECT_EQ(Out("ls -1A \"$M/sync\""), "");
}

TEST_P(MountedDrive, OnewayRootsAndNames) {
  Out("mkdir \"$M/oneway/drop\"");
  EXPECT_EQ(Out("ls -1 \"$M/oneway\""), "drop\n");
  std::string err;
  EXPECT_NE(Sh("touch \"$M/oneway/loose.txt\"", nullptr, &err), 0);
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_EQ(Out("ls -1 \"$M/oneway\""), "drop\n");

  Out("mkdir \"$M/sync/with space\" \"$M/sync/Grüße 日本\" && printf x > \"$M/sync/Grüße 日本/ünï cödé ✓.txt\"");
  EXPECT_EQ(Out("ls -1 \"$M/sync\""), "Grüße 日本\nwith space\n");
  EXPECT_EQ(Out("cat \"$M/sync/Grüße 日本/ünï cödé ✓.txt\""), "x");
  // A name the drive or the store cannot take is an invalid argument for every
  // call that makes a name, and nothing is made.
  for (const char* call : {"touch \"$M/sync/a:b\"", "touch \"$M/sync/$(printf 'tab\\there')\"",
                           "mkdir \"$M/sync/$(printf 'tab\\there')\"", "mkdir \"$M/sync/   \"",
                           // rename(2) itself: mv words EINVAL as a move into the directory itself.
                           "perl -e 'rename($ARGV[0], $ARGV[1]) or die \"$!\\n\"' \"$M/sync/Grüße 日本/ünï cödé ✓.txt\" "
                           "\"$M/sync/$(printf 'tab\\there')\""}) {
    err.clear();
    EXPECT_NE(Sh(call, nullptr, &err), 0) << call;
    EXPECT_NE(err.find("Invalid argument"), std::string::npos) << call << ": " << err;
  }
  EXPECT_EQ(Out("ls -1 \"$M/sync\""), "Grüße 日本\nwith space\n");

  // "sync" and "oneway" show the store's root by the kind of entry: a name
  // one of them shows is taken in the other ("File exists"), and a move
  // between them copies, so that the entry ends where it was moved to.
  for (const char* call : {"mkdir \"$M/sync/drop\"", "mkdir \"$M/oneway/with space\"",
                           "perl -e 'rename($ARGV[0], $ARGV[1]) or die \"$!\\n\"' \"$M/sync/with space\" \"$M/sync/drop\""}) {
    err.clear();
    EXPECT_NE(Sh(call, nullptr, &err), 0) << call;
    EXPECT_NE(err.find("File exists"), std::string::npos) << call << ": " << err;
  }
  Out("printf kept > \"$M/sync/with space/inside.txt\" && printf dropped > \"$M/oneway/drop/in.txt\" && "
      "mv \"$M/sync/with space\" \"$M/oneway/uploads\" && mv \"$M/oneway/drop\" \"$M/sync/was-drop\"");
  EXPECT_EQ(Out("cd \"$M\" && ls -1 sync oneway && cat oneway/uploads/inside.txt sync/was-drop/in.txt"),
            "oneway:\nuploads\n\nsync:\nGrüße 日本\nwas-drop\nkeptdropped");
}

// The store keeps one entry per name without regard to case, while Linux
// tools tell names apart by every byte: another spelling of an existing name
// must neither open that entry (cp, tar and rename would overwrite it) nor
// create a second one. Both ways of failing lost a file silently before.
TEST_P(MountedDrive, AnotherSpellingOfANameNeverTakesItsPlace) {
  // A tree holding two names that differ only in case, as kernel headers do.
  Out("mkdir -p \"$L/t\" && printf 'upper' > \"$L/t/Notes.txt\" && printf 'lower case' > \"$L/t/notes.txt\"");
  std::string err;
  EXPECT_NE(Sh("cp -r \"$L/t\" \"$M/sync/t\"", nullptr, &err), 0);
  EXPECT_NE(err.find("File exists"), std::string::npos) << err;
  // Exactly one of the two landed, and it holds its own bytes.
  const std::string landed = Out("ls -1 \"$M/sync/t\"");
  ASSERT_TRUE(landed == "Notes.txt\n" || landed == "notes.txt\n") << landed;
  const std::string name = landed.substr(0, landed.size() - 1);
  const std::string other = name == "Notes.txt" ? "notes.txt" : "Notes.txt";
  Out("cmp \"$L/t/" + name + "\" \"$M/sync/t/" + name + "\"");

  // Other spellings are not found, cannot be created, and a rename onto one
  // is refused; the file keeps its bytes through all of it.
  struct Refused {
    const char* script;
    const char* message;
  };
  const Refused refused[] = {
      {"cat \"$M/sync/t/NOTES.TXT\"", "No such file"},
      {"printf x > \"$M/sync/t/" , "File exists"},
      // rename(2) itself: coreutils 9.1 mv, refused a no-replace rename, finds
      // no such target by stat and then reports from an uninitialised record.
      {"printf 'elsewhere' > \"$M/sync/t/x\" && perl -e 'rename($ARGV[0], $ARGV[1]) or die \"$!\\n\"' "
       "\"$M/sync/t/x\" \"$M/sync/t/", "File exists"},
      {"mkdir \"$M/sync/t/NOTES.TXT\"", "File exists"},
      {"ls \"$M/sync/T\"", "No such file"},
  };
  for (const Refused& r : refused) {
    std::string script = r.script;
    if (script.back() == '/') script += other + "\"";
    EXPECT_NE(Sh(script, nullptr, &err), 0) << script;
    EXPECT_NE(err.find(r.message), std::string::npos) << script << "\n" << err;
    Out("cmp \"$L/t/" + name + "\" \"$M/sync/t/" + name + "\"");
  }

  // A change of case only is a rename of the entry itself, also while a
  // descriptor of it is still writing.
  Out("rm -f \"$M/sync/t/x\" && exec 3>\"$M/sync/t/w.txt\" && printf 'before ' >&3 && "
      "mv \"$M/sync/t/w.txt\" \"$M/sync/t/W.TXT\" && printf 'after' >&3 && exec 3>&-");
  Out("mkdir \"$M/sync/t/d\" && mv \"$M/sync/t/d\" \"$M/sync/t/D\"");
  // Listed in byte order: upper case first.
  const std::string listing = name == "Notes.txt" ? "D\nNotes.txt\nW.TXT\n" : "D\nW.TXT\nnotes.txt\n";
  EXPECT_EQ(Out("ls -1 \"$M/sync/t\" | LC_ALL=C sort"), listing);

  // A second mount shows what the store holds.
  std::unique_ptr<DriveMount> second = NewDrive("mnt2", "work2");
  ASSERT_TRUE(second->Start(&err)) << err;
  std::string out;
  ASSERT_EQ(RunShell("ls -1 \"$M2/sync/t\" | LC_ALL=C sort && cat \"$M2/sync/t/W.TXT\"",
                     {"M2=" + second->dir()}, &out, &err), 0) << err;
  EXPECT_EQ(out, listing + "before after");
  EXPECT_EQ(second->Stop(SIGTERM), 0);
}

TEST_P(MountedDrive, ABigFileSurvivesAFreshMountAndTwoReaders) {
  Out("head -c 104857600 /dev/urandom > \"$L/big.bin\" && cp \"$L/big.bin\" \"$M/sync/big.bin\"");
  std::string local = Out("sha1sum < \"$L/big.bin\"");
  EXPECT_EQ(Out("sha1sum < \"$M/sync/big.bin\""), local);

  // Ctrl+C unmounts cleanly; a new drive process starts from nothing cached.
  EXPECT_EQ(drive_->Stop(SIGINT), 0);
  EXPECT_NE(drive_->Errors().find("Success\n"), std::string::npos) << drive_->Errors();
  EXPECT_EQ(Out("ls -A \"$M\""), "");
  std::string error;
  ASSERT_TRUE(drive_->Start(&error)) << error;
  EXPECT_EQ(Out("sha1sum < \"$M/sync/big.bin\""), local);
  EXPECT_EQ(Out("sha1sum < \"$M/sync/big.bin\" > \"$L/one\" & sha1sum < \"$M/sync/big.bin\" > \"$L/two\"; "
                "wait; cat \"$L/one\" \"$L/two\""),
            local + local);
}

TEST_P(MountedDrive, AnotherClientSeesAClosedFileAtOnce) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  std::string m2 = "M2=" + other->dir();
  auto sh2 = [&](const std::string& script) {
    std::string out;
    std::string err;
    EXPECT_EQ(RunShell(script, {"M=" + drive_->dir(), m2}, &out, &err), 0) << script << "\n" << err;
    return out;
  };
  EXPECT_EQ(sh2("printf 'first' > \"$M/sync/shared.txt\" && cat \"$M2/sync/shared.txt\""), "first");
  // A longer version written on one side; the other side lists, then reads.
  EXPECT_EQ(sh2("printf 'second, longer' > \"$M/sync/shared.txt\" && ls \"$M2/sync\" > /dev/null && "
                "cat \"$M2/sync/shared.txt\""),
            "second, longer");
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A name that another client made a moment ago, which this drive's listing
// does not show yet, is never replaced by an empty file of this drive's: an
// append keeps the bytes there, an exclusive create fails, a directory stays
// one, and a truncating open cuts the file as on any disk.
TEST_P(MountedDrive, ANameAnotherClientJustMadeIsOpenedNeverReplaced) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  struct Case {
    const char* there;  // on the other mount, $T
    const char* here;   // then on this one, $H
    bool succeeds;
    const char* left;  // what the other mount reads afterwards
  } const cases[] = {
      {"printf 'theirs\n' > \"$T/f\"", "printf 'mine\n' >> \"$H/f\"", true, "theirs\nmine\n"},
      {"printf 'theirs' > \"$T/f\"", "set -C; printf 'mine' > \"$H/f\"", false, "theirs"},
      {"printf 'theirs, longer' > \"$T/f\"", "printf 'mine' > \"$H/f\"", true, "mine"},
      {"mkdir \"$T/f\"", "printf 'mine' >> \"$H/f\"", false, "a directory"},
      {"printf 'theirs' > \"$T/f\"", "mkdir \"$H/f\" 2>&1 | grep -q 'File exists'", true, "theirs"},
      {"printf 'theirs' > \"$T/f\"", "printf 'mine' > \"$H/t\" && mv \"$H/t\" \"$H/f\"", true, "mine"},
  };
  const auto rounds = RoundDirectories(*other, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::vector<std::string>& vars = rounds[i];
    // This drive lists the directory first: the name is new to it.
    std::string err;
    ASSERT_EQ(RunShell("ls \"$H\" && " + std::string(c.there), vars, nullptr, &err), 0) << err;
    EXPECT_EQ(RunShell(c.here, vars, nullptr, &err) == 0, c.succeeds) << c.here << "\n" << err;
    std::string left;
    ASSERT_EQ(RunShell("if [ -d \"$T/f\" ]; then printf 'a directory'; else cat \"$T/f\"; fi", vars, &left, &err), 0)
        << err;
    EXPECT_EQ(left, c.left) << c.there << "; " << c.here;
  }
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A file or directory this drive knows that another client has since
// removed, replaced by a rename or by another kind of entry, or removed and
// made again, is seen as it is now, not as missing.
TEST_P(MountedDrive, AnEntryAnotherClientReplacedOrRemovedIsSeenAsItIsNow) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  constexpr const char* kFile = "printf 'mine first' > \"$H/f\" && cat \"$H/f\" > /dev/null";
  constexpr const char* kTree = "mkdir -p \"$H/f/g\" && echo old > \"$H/f/g/a\" && ls -R \"$H/f\" > /dev/null";
  struct Case {
    const char* made;   // on this mount, $H, which then knows it
    const char* there;  // then on the other mount, $T
    const char* here;   // then on this one again
    const char* shown;
  } const cases[] = {
      {kFile, "rm \"$T/f\" && printf 'theirs' > \"$T/f\"", "cat \"$H/f\"", "theirs"},
      {kFile, "printf 'theirs' > \"$T/t\" && mv \"$T/t\" \"$T/f\"", "cat \"$H/f\"", "theirs"},
      // Once the kernel's cached attributes (a second) have passed.
      {kFile, "rm \"$T/f\" && mkdir \"$T/f\"", "sleep 1.1 && stat -c %F \"$H/f\"", "directory\n"},
      {kFile, "rm \"$T/f\"", "sleep 1.1 && printf 'mine' >> \"$H/f\" && cat \"$H/f\"", "mine"},
      {kTree, "mkdir \"$T/away\" && mv \"$T/f\" \"$T/away/f\"",
       "sleep 1.1 && ! stat \"$H/f\" 2> /dev/null && ls \"$H\" && ls \"$H/away/f/g\"", "away\na\n"},
      // A listing of the parent tells, while the kernel still holds the old
      // directories.
      {kTree, "mkdir \"$T/away\" && mv \"$T/f\" \"$T/away/f\"", "ls \"$H\" && ! ls \"$H/f/g\" 2> /dev/null", "away\n"},
      // Listed while the kernel still holds the old directories' attributes.
      {kTree, "rm -r \"$T/f\" && mkdir -p \"$T/f/g\" && echo new > \"$T/f/g/b\"",
       "ls \"$H/f/g\" && cat \"$H/f/g/b\" && echo mine > \"$H/f/g/c\" && ls \"$H/f/g\"", "b\nnew\nb\nc\n"},
  };
  const auto rounds = RoundDirectories(*other, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::vector<std::string>& vars = rounds[i];
    std::string shown, err;
    ASSERT_EQ(RunShell(std::string(c.made) + " && " + c.there, vars, nullptr, &err), 0)
        << c.there << "\n" << err;
    EXPECT_EQ(RunShell(c.here, vars, &shown, &err), 0) << c.there << "; " << c.here << "\n" << err;
    EXPECT_EQ(shown, c.shown) << c.there << "; " << c.here;
  }
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A file open here whose directory another client moves away: the bytes
// written through the open descriptor follow the directory, as they would on
// one disk, even once this drive's listing no longer shows the old path (a
// shell's redirect, which ignores the close's result, loses nothing).
TEST_P(MountedDrive, AnOpenFileWhoseDirectoryAnotherClientMovedIsStoredThere) {
  std::vector<std::string> vars;
  auto other = StartOtherDrive(&vars);
  ASSERT_TRUE(other);
  std::string shown;
  std::string err;
  EXPECT_EQ(RunShell("mkdir \"$H/d\" && printf 'one\\n' > \"$H/d/f\" && ls \"$H/d\" > /dev/null && "
                     "exec 3>> \"$H/d/f\" && printf 'two\\n' >&3 && "
                     "mkdir \"$T/away\" && mv \"$T/d\" \"$T/away/d\" && ls \"$H\" > /dev/null && "
                     "printf 'three\\n' >&3 && exec 3>&- && cat \"$T/away/d/f\" && ls \"$H/away/d\"",
                     vars, &shown, &err),
            0)
      << err << drive_->Errors();
  EXPECT_EQ(shown, "one\ntwo\nthree\nf\n");
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A drive whose listing is older than another client's moves never changes
// the moved entries at their new place: removing, renaming or moving them
// by their old paths fails with "No such file or directory", and the entries
// stay where the other client put them, under the names it gave them.
TEST_P(MountedDrive, ChangesByPathsAnotherClientMovedAwayFindNothing) {
  std::vector<std::string> vars;
  auto other = StartOtherDrive(&vars);
  ASSERT_TRUE(other);
  std::string shown;
  std::string err;
  ASSERT_EQ(RunShell("mkdir \"$H/moved\" \"$H/e\" \"$H/d\" && printf 'precious\\n' > \"$H/f\" && "
                     "printf 'kept\\n' > \"$H/r\" && ls \"$T\" > /dev/null && "
                     "mv \"$H/f\" \"$H/moved/f\" && mv \"$H/e\" \"$H/moved/e\" && mv \"$H/r\" \"$H/a\" && "
                     "mv \"$H/d\" \"$H/c\"",
                     vars, nullptr, &err),
            0)
      << err;
  const char* changes[] = {"rm \"$T/f\"", "rmdir \"$T/e\"", "mv \"$T/r\" \"$T/b\"", "mv \"$T/d\" \"$T/moved/d\""};
  for (const char* change : changes) {
    EXPECT_NE(RunShell(change, vars, nullptr, &err), 0) << change;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << change << ": " << err;
  }
  EXPECT_EQ(RunShell("ls \"$H\" \"$H/moved\" && cat \"$H/moved/f\" \"$H/a\"", vars, &shown, &err), 0) << err;
  EXPECT_EQ(shown, vars[1].substr(2) + ":\na\nc\nmoved\n\n" + vars[1].substr(2) + "/moved:\ne\nf\nprecious\nkept\n");
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A save by rename over a file this drive has open (libfuse first takes the
// name from the open file) goes through when another client has meanwhile
// moved that file away or saved over it: the name gets this save, and what
// the other client did stays where it put it.
TEST_P(MountedDrive, ASaveOverAFileOpenHereThatAnotherClientMovedOrReplacedGoesThrough) {
  std::vector<std::string> vars;
  auto other = StartOtherDrive(&vars);
  ASSERT_TRUE(other);
  std::string shown;
  std::string err;
  EXPECT_EQ(RunShell("mkdir \"$H/moved\" && printf old > \"$H/x\" && printf old > \"$H/y\" && ls \"$T\" > /dev/null && "
                     "exec 3< \"$T/x\" 4< \"$T/y\" && printf mine > \"$T/.x\" && printf mine > \"$T/.y\" && "
                     "mv \"$H/x\" \"$H/moved/x\" && printf theirs > \"$H/.new\" && mv \"$H/.new\" \"$H/y\" && "
                     "mv \"$T/.x\" \"$T/x\" && mv \"$T/.y\" \"$T/y\" && exec 3<&- 4<&- && "
                     "ls \"$H\" > /dev/null && cat \"$H/x\" \"$H/y\" \"$H/moved/x\" && ls -A \"$T\"",
                     vars, &shown, &err),
            0)
      << err;
  EXPECT_EQ(shown, "minemineoldmoved\nx\ny\n");
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// The kernel still holds a name as existing for a moment after another
// client removed it, while this drive's listing already shows it gone: a
// redirect that creates the file makes it anew (not "No such file or
// directory"), and a plain open says the file is not there (not a stale
// handle).
TEST_P(MountedDrive, NamesAnotherClientRemovedCanBeCreatedAgainAtOnce) {
  std::vector<std::string> vars;
  auto other = StartOtherDrive(&vars);
  ASSERT_TRUE(other);
  std::string shown;
  std::string err;
  EXPECT_EQ(RunShell("printf old > \"$H/f\" && printf old > \"$H/g\" && cat \"$T/f\" \"$T/g\" > /dev/null && "
                     "rm \"$H/f\" \"$H/g\" && ls \"$T\" > /dev/null && printf new > \"$T/f\" && "
                     "if cat \"$T/g\" 2>&1; then exit 3; fi && cat \"$T/f\" && ls \"$H\" > /dev/null && cat \"$H/f\"",
                     vars, &shown, &err),
            0)
      << err;
  EXPECT_EQ(shown, "cat: " + vars[0].substr(2) + "/g: No such file or directory\nnewnew");
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A reader's cached pages of an unchanged file are kept from one open to the
// next, and never once another client has registered other bytes, not even
// of the same size with the same time.
TEST_P(MountedDrive, CachedPagesNeverOutliveTheVersionTheyHold) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  auto sh2 = [&](const std::string& script) {
    std::string out;
    std::string err;
    EXPECT_EQ(RunShell(script, {"M=" + drive_->dir(), "M2=" + other->dir(), "L=" + scratch_.Sub("local", true)},
                       &out, &err),
              0)
        << script << "\n" << err;
    return out;
  };
  const std::string stamp = "touch -d '2021-02-03 04:05:06' \"$M/sync/same.bin\"";
  sh2("head -c 3000000 /dev/urandom > \"$L/a\" && head -c 3000000 /dev/urandom > \"$L/b\" && "
      "cp \"$L/a\" \"$M/sync/same.bin\" && " + stamp);
  const std::string a = sh2("sha1sum < \"$L/a\"");
  const std::string b = sh2("sha1sum < \"$L/b\"");
  // The second mount reads the file twice: the second open may keep the pages.
  EXPECT_EQ(sh2("sha1sum < \"$M2/sync/same.bin\""), a);
  EXPECT_EQ(sh2("sha1sum < \"$M2/sync/same.bin\""), a);
  // Other bytes of the same size, with the same time, from the first mount.
  sh2("cp \"$L/b\" \"$M/sync/same.bin\" && " + stamp);
  EXPECT_EQ(sh2("stat -c '%s %Y' \"$M/sync/same.bin\""), "3000000 1612325106\n");
  EXPECT_EQ(sh2("ls \"$M2/sync\" > /dev/null && sha1sum < \"$M2/sync/same.bin\""), b);
  EXPECT_EQ(sh2("sha1sum < \"$M2/sync/same.bin\""), b);
  // Written in place on the reading side itself, then read there again.
  sh2("printf 'XYZ' | dd of=\"$M2/sync/same.bin\" bs=1 seek=1000 conv=notrunc status=none && "
      "printf 'XYZ' | dd of=\"$L/b\" bs=1 seek=1000 conv=notrunc status=none");
  const std::string written = sh2("sha1sum < \"$L/b\"");
  EXPECT_EQ(sh2("sha1sum < \"$M2/sync/same.bin\""), written);
  EXPECT_EQ(sh2("sha1sum < \"$M/sync/same.bin\""), written);
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// This kernel holds a file's size from its last stat for a while; a file
// that another client has since made longer is whole at the next open here:
// a read gets all of it, and a write at the end (a seek to the end) goes
// after the other client's bytes instead of over them.
TEST_P(MountedDrive, AFileAnotherClientMadeLongerIsWholeAtTheNextOpen) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  const auto rounds = RoundDirectories(*other, 2);
  for (size_t round = 0; round < rounds.size(); ++round) {
    const bool write_at_end = round == 1;
    const std::string here = drive_->At("sync/r" + std::to_string(round + 1) + "/f");
    const std::string there = other->At("sync/r" + std::to_string(round + 1) + "/f");
    ASSERT_TRUE(WriteFileBytes(here, "one\n"));
    ASSERT_EQ(ReadFileBytes(there), "one\n");
    struct stat info;
    ASSERT_EQ(::stat(here.c_str(), &info), 0);
    ASSERT_EQ(info.st_size, 4);
    ASSERT_EQ(RunShell("printf 'two, from the other client\\n' >> \"$T\"", {"T=" + there}), 0);
    const std::string longer = "one\ntwo, from the other client\n";
    if (!write_at_end) {
      EXPECT_EQ(ReadFileBytes(here), longer);
      continue;
    }
    const int fd = ::open(here.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(longer.size()));
    EXPECT_EQ(::write(fd, "three\n", 6), 6);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(ReadFileBytes(there), longer + "three\n");
  }
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A file open here reads the version its opens started from until its last
// close, whatever another client saves meanwhile: its size, asked for by path
// or listed once the kernel's cache has passed, stays that version's, so the
// kernel does not cut the old bytes to the new size (a version that never
// existed, and a fault for a mapping). The next open after the last close
// reads the new version.
TEST_P(MountedDrive, AFileOpenHereReadsItsOwnVersionWholeUntilItsLastClose) {
  std::vector<std::string> vars;
  auto other = StartOtherDrive(&vars);
  ASSERT_TRUE(other);
  const std::string here = drive_->At("sync/r1/f");
  const std::string there = other->At("sync/r1/f");
  const std::string before(200000, 'o');
  ASSERT_TRUE(WriteFileBytes(here, before));
  ASSERT_EQ(ReadFileBytes(there), before);
  const int fd = ::open(here.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string first(before.size(), '\0');
  ASSERT_EQ(::pread(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  // A shorter save by rename on the other client.
  ASSERT_EQ(RunShell("printf 'the new, short version' > \"$T.new\" && mv \"$T.new\" \"$T\"", {"T=" + there}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the listing's and the kernel's caches
  struct stat info{};
  ASSERT_EQ(::stat(here.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, static_cast<off_t>(before.size()));
  ASSERT_EQ(RunShell("ls -l \"$H\" > /dev/null", {"H=" + drive_->At("sync/r1")}), 0);
  std::string again(before.size(), '\0');
  EXPECT_EQ(::pread(fd, again.data(), again.size(), 0), static_cast<ssize_t>(before.size()));
  EXPECT_TRUE(again == before) << "the open reads its version whole";
  EXPECT_TRUE(ReadFileBytes(here) == before) << "a second open shares the first one's version";
  EXPECT_EQ(::close(fd), 0);
  // The kernel ends the opens (release) a moment after close returns.
  std::string after = ReadFileBytes(here);
  for (int i = 0; i < 100 && after != "the new, short version"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ReadFileBytes(here);
  }
  EXPECT_TRUE(after == "the new, short version") << after.size() << " bytes";
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A program that keeps a file open and asks for its bytes to be kept
// (fsync, fdatasync, msync of a shared mapping) finds them stored when the
// call returns: the drive is killed right after, with the descriptors still
// open, and another drive reads exactly the synced bytes. No other process
// touches the files between their open and the kill (a fork's closing of an
// inherited descriptor would store them by itself).
TEST_P(MountedDrive, BytesSyncedThroughAnOpenDescriptorOutliveTheDrive) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  ASSERT_TRUE(WriteFileBytes(drive_->At("sync/mapped.bin"), "mapped: ........"));
  ASSERT_TRUE(WriteFileBytes(drive_->At("sync/log.txt"), "line 1\n"));

  struct SyncCase {
    const char* name;
    int flags;
    // Writes through fd and syncs; false when a call failed.
    std::function<bool(int fd)> writeAndSync;
    std::string synced;
  };
  const std::vector<SyncCase> cases = {
      {"new.txt", O_CREAT | O_TRUNC | O_WRONLY,
       [](int fd) { return ::write(fd, "never closed", 12) == 12 && ::fsync(fd) == 0; }, "never closed"},
      {"log.txt", O_WRONLY | O_APPEND,
       [](int fd) { return ::write(fd, "line 2\n", 7) == 7 && ::fdatasync(fd) == 0; }, "line 1\nline 2\n"},
      {"mapped.bin", O_RDWR,
       [](int fd) {
         void* map = ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (map == MAP_FAILED) return false;
         std::memcpy(static_cast<char*>(map) + 8, "in place", 8);
         bool synced = ::msync(map, 16, MS_SYNC) == 0;
         ::munmap(map, 16);
         return synced;
       },
       "mapped: in place"},
  };
  std::vector<int> fds;
  for (const SyncCase& c : cases) {
    const int fd = ::open(drive_->At(std::string("sync/") + c.name).c_str(), c.flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << c.name;
    fds.push_back(fd);
    EXPECT_TRUE(c.writeAndSync(fd)) << c.name << ": " << std::strerror(errno);
  }
  drive_->Stop(SIGKILL);
  for (int fd : fds) ::close(fd);

  ASSERT_EQ(RunShell("ls \"$M/sync\" > /dev/null", {"M=" + other->dir()}), 0);
  for (const SyncCase& c : cases) {
    EXPECT_EQ(ReadFileBytes(other->At(std::string("sync/") + c.name)), c.synced) << c.name;
  }
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A program's threads share its descriptors: a file that one thread opened
// and another closes is stored before that close returns, as any close by
// the opening program is (only a child's close of an inherited descriptor
// may be stored a moment later, when a version was just stored). Each file
// is held open throughout and has a version from a moment before; the drive
// is killed right after the closes.
TEST_P(MountedDrive, AFileClosedByAnotherThreadOfItsProgramIsStoredWhenTheCloseReturns) {
  auto other = NewDrive("mnt2", "work2");
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  struct Case {
    const char* name;
    bool opened_by_a_thread;  // else closed by one
  } const cases[] = {{"closed-by-a-thread.txt", false}, {"opened-by-a-thread.txt", true}};
  std::vector<int> holders;
  for (const Case& c : cases) {
    const std::string path = drive_->At(std::string("sync/") + c.name);
    holders.push_back(::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
    ASSERT_GE(holders.back(), 0) << c.name;
    ASSERT_TRUE(WriteFileBytes(path, "a moment before"));
    int fd = -1;
    auto open_and_write = [&] {
      fd = ::open(path.c_str(), O_TRUNC | O_WRONLY | O_CLOEXEC);
      return fd >= 0 && ::write(fd, c.name, std::strlen(c.name)) == static_cast<ssize_t>(std::strlen(c.name));
    };
    bool written = false;
    int closed = -1;
    if (c.opened_by_a_thread) {
      std::thread([&] { written = open_and_write(); }).join();
      closed = ::close(fd);
    } else {
      written = open_and_write();
      std::thread([&] { closed = ::close(fd); }).join();
    }
    EXPECT_TRUE(written) << c.name << ": " << std::strerror(errno);
    EXPECT_EQ(closed, 0) << c.name;
  }
  drive_->Stop(SIGKILL);
  for (int fd : holders) ::close(fd);

  ASSERT_EQ(RunShell("ls \"$M/sync\" > /dev/null", {"M=" + other->dir()}), 0);
  for (const Case& c : cases) EXPECT_EQ(ReadFileBytes(other->At(std::string("sync/") + c.name)), c.name);
  EXPECT_EQ(other->Stop(SIGTERM), 0);
}

// A listing of a directory, and a stat of a file, never wait for the long
// commit of a big file there (its bytes hashed at its close: a 3 GiB file cut
// to size takes a second or more), as on a local disk; with one thread the
// drive serves one call at a time, so only a drive with several can show it.
TEST_P(MountedDrive, ListingsAndStatsDoNotWaitForABigFilesCommit) {
  if (GetParam() == 1) GTEST_SKIP() << "one thread serves one call at a time";
  const std::string out = Out(
      "mkdir \"$M/sync/big\" && : > \"$M/sync/big/small.txt\" && ls \"$M/sync/big\" > /dev/null || exit 2\n"
      "truncate -s 3G \"$M/sync/big/huge\" & t=$!\n"
      "sleep 0.5\n"
      "ls \"$M/sync/big\" > /dev/null && ls -l \"$M/sync/big\" > /dev/null && stat \"$M/sync/big/huge\" > /dev/null || "
      "exit 3\n"
      "kill -0 $t 2> /dev/null && echo 'returned during the commit'\n"
      "wait $t && stat -c %s \"$M/sync/big/huge\"\n");
  EXPECT_EQ(out, "returned during the commit\n3221225472\n");
}

// The drive cannot make the temporary file a cut to nothing needs (its
// descriptors used up, as a full temporary directory would): the cut fails,
// and the file keeps its bytes for the other descriptor reading it and for
// the next write, which appends to them instead of starting from nothing.
TEST_P(MountedDrive, ACutThatFailedLeavesTheFileItsBytes) {
  struct Case {
    const char* name;
    bool by_open;  // O_TRUNC, else ftruncate of a descriptor opened before
  } const cases[] = {{"cut-by-open.txt", true}, {"cut-by-ftruncate.txt", false}};
  std::string before;
  for (int i = 0; i < 4000; ++i) before += "line " + std::to_string(i) + "\n";
  for (const Case& c : cases) {
    const std::string path = drive_->At(std::string("sync/") + c.name);
    ASSERT_TRUE(WriteFileBytes(path, before)) << c.name;
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0) << c.name;
    char first = 0;
    ASSERT_EQ(::pread(reader, &first, 1, 0), 1) << c.name;
    const int writer = c.by_open ? -1 : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (!c.by_open) {
      ASSERT_GE(writer, 0) << c.name;
    }

    // The drive's soft limit at its lowest free descriptor: it can open nothing.
    int lowest = 0;
    while (::access(("/proc/" + std::to_string(drive_->pid()) + "/fd/" + std::to_string(lowest)).c_str(), F_OK) ==
           0) {
      ++lowest;
    }
    struct rlimit saved {};
    ASSERT_EQ(::prlimit(drive_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    struct rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::prlimit(drive_->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    int cut = 0;
    if (c.by_open) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      cut = fd;
      if (fd >= 0) ::close(fd);
    } else {
      cut = ::ftruncate(writer, 0);
    }
    ASSERT_EQ(::prlimit(drive_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_LT(cut, 0) << c.name << ": the cut was expected to fail";

    std::string read(before.size(), '\0');
    EXPECT_EQ(::pread(reader, read.data(), read.size(), 0), static_cast<ssize_t>(before.size())) << c.name;
    EXPECT_TRUE(read == before) << c.name << ": the reader lost the bytes";
    const int appender = c.by_open ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : writer;
    ASSERT_GE(appender, 0) << c.name;
    EXPECT_EQ(::pwrite(appender, "more\n", 5, static_cast<off_t>(before.size())), 5) << c.name;
    EXPECT_EQ(::close(appender), 0) << c.name;
    ::close(reader);
    const std::string stored = ReadFileBytes(path);
    EXPECT_EQ(stored.size(), before.size() + 5) << c.name;
    EXPECT_TRUE(stored == before + "more\n") << c.name;
  }
}

// A cleaner of the temporary directory removes the drive's own directory in
// it while mounted: the next writes make a new one, and are stored.
TEST_P(MountedDrive, WritesGoOnWhenTheDrivesTemporaryDirectoryWasRemoved) {
  ASSERT_TRUE(WriteFileBytes(drive_->At("sync/first.txt"), "first"));
  const std::string temporary = scratch_.Sub("work") + "/tmp";
  ASSERT_EQ(RunShell("ls -d \"$T\"/nimbora-drive-* > /dev/null && rm -rf \"$T\"/nimbora-drive-*", {"T=" + temporary}),
            0);
  EXPECT_EQ(Out("echo two > \"$M/sync/second.txt\" && cp \"$M/sync/first.txt\" \"$M/sync/third.txt\" && "
                "printf x >> \"$M/sync/third.txt\" && cat \"$M/sync/second.txt\" \"$M/sync/third.txt\""),
            "two\nfirstx");
  drive_->Stop(SIGTERM);
  drive_ = NewDrive("mnt", "work");
  std::string error;
  ASSERT_TRUE(drive_->Start(&error)) << error;
  EXPECT_EQ(ReadFileBytes(drive_->At("sync/second.txt")), "two\n");
  EXPECT_EQ(ReadFileBytes(drive_->At("sync/third.txt")), "firstx");
}

// Names of the form libfuse gives an unlinked open file (".fuse_hidden" and
// 16 hex digits) that are no open file's here are ordinary names: copied in
// from another file system, or given by a rename, they read, list, move and
// go as any other, and the rename to one keeps the file. (libfuse may hide
// a file until just after its release, so a rename to such a name within
// two seconds of the file's last close is taken for a hide.)
TEST_P(MountedDrive, HiddenLookingNamesOfNoOpenFileAreOrdinaryNames) {
  EXPECT_EQ(Out("cd \"$M/sync\" && printf report > report.txt && "
                "mkdir -p \"$L/tree\" && printf left > \"$L/tree/.fuse_hidden00000001000000ff\" && "
                "cp -r \"$L/tree\" . && sleep 2.2 && mv report.txt .fuse_hidden0000a1b2c3d4e5f6 && "
                "cat .fuse_hidden0000a1b2c3d4e5f6 tree/.fuse_hidden00000001000000ff && "
                "ls -A && ls -A tree && test ! -e report.txt && "
                "mv .fuse_hidden0000a1b2c3d4e5f6 back.txt && cat back.txt && rm -r tree && ls -A"),
            "reportleft.fuse_hidden0000a1b2c3d4e5f6\ntree\n.fuse_hidden00000001000000ff\nreportback.txt\n");
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, MountedDrive, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbora_test
