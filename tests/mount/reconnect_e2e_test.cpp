// The mounted drive through a server restart: the real version server is
// killed (SIGKILL) and started again on the same port under the real mount.
// The drive stays mounted; a call made while the server is briefly gone waits
// for it and succeeds; calls fail once it has been gone for longer than the
// drive waits; once it is back the drive reconnects and logs in again by
// itself: what was written before reads back unchanged, new writes work, and
// descriptors opened before the restart read and write after it.
// A drive stopped for longer than its session token lives logs in again by
// itself when it goes on. A file closed while the server is away is stored
// once it is back. Requests cut before or after the server served them
// are settled.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/mount/drive_mount.h"
#include "tests/mount/frame_relay.h"
#include "tests/support/content_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

// Files held open by a child process, so that the test's own starts of
// programs (a server restarted) close none of them: it opens each path for
// appending (made when missing) and writes `first`, and at Finish writes
// `second` and closes each. Finish gives the child's exit code: 0, or the
// number of the step that failed (1 open or first write, 3 second write, 4
// close; a close failure counts only when closesMustWork).
class FilesHeldOpen {
 public:
  FilesHeldOpen(const std::vector<std::string>& paths, const char* first, const char* second, bool closesMustWork) {
    if (::pipe(opened_) != 0 || ::pipe(go_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(opened_[1]);
      ::close(go_[0]);
      char byte = 0;
      held_ = pid_ > 0 && ::read(opened_[0], &byte, 1) == 1;
      return;
    }
    std::vector<int> fds;
    for (const std::string& path : paths) {
      fds.push_back(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
      if (fds.back() < 0 || !Write(fds.back(), first)) ::_exit(1);
    }
    char byte = 0;
    if (::write(opened_[1], "o", 1) != 1 || ::read(go_[0], &byte, 1) != 1) ::_exit(2);
    for (int fd : fds) {
      if (!Write(fd, second)) ::_exit(3);
      if (::close(fd) != 0 && closesMustWork) ::_exit(4);
    }
    ::_exit(0);
  }
  FilesHeldOpen(const FilesHeldOpen&) = delete;
  FilesHeldOpen& operator=(const FilesHeldOpen&) = delete;
  ~FilesHeldOpen() {
    if (pid_ > 0 && !finished_) Finish();
  }

  // Whether the child opened and wrote every file.
  bool held() const { return held_; }

  std::optional<int> Finish() {
    finished_ = true;
    const bool told = ::write(go_[1], "g", 1) == 1;
    std::optional<int> code = WaitForExit(pid_, 60000);
    ::close(opened_[0]);
    ::close(go_[1]);
    if (!told) return std::nullopt;
    return code;
  }

 private:
  static bool Write(int fd, const char* text) {
    const ssize_t size = static_cast<ssize_t>(std::strlen(text));
    return ::write(fd, text, static_cast<size_t>(size)) == size;
  }

  int opened_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
  bool finished_ = false;
};

// Puts the backup copy in place of the stopped server's database (its log
// files removed, as the README's restore says) and starts the server again.
bool RestoreCopy(VServerProcess& server, const std::string& copy, std::string* error) {
  if (!server.Stop()) {
    *error = "the server did not stop: " + server.Log();
    return false;
  }
  const std::string database = server.data_dir() + "/nimbora-vs.db";
  if (::rename(copy.c_str(), database.c_str()) != 0) {
    *error = "cannot put the copy in place";
    return false;
  }
  for (const char* leftover : {"-wal", "-shm"}) ::unlink((database + leftover).c_str());
  return server.Restart(error);
}

class DriveThroughRestart : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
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

// Descriptors opened before a restart, used only after another call has met
// the restarted server: a write and a read through one that fetched no bytes
// yet (opened for writing), and appends as a shell's >> makes them. The drive
// learns its identifiers again after the reconnect, and these calls must not
// find the file gone; a second drive reads what they stored.
TEST_P(DriveThroughRestart, DescriptorsOpenedBeforeARestartReadAndWriteAfterIt) {
  ASSERT_EQ(Sh("mkdir \"$M/sync/held\" \"$M/sync/other\" && printf 'base\\n' > \"$M/sync/held/rw.txt\" && "
               "printf 'one\\n' > \"$M/sync/held/log.txt\""),
            0)
      << drive_->Errors();
  const std::string held = drive_->dir() + "/sync/held/";
  const int rw = ::open((held + "rw.txt").c_str(), O_RDWR | O_CLOEXEC);
  const int log = ::open((held + "log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(rw, 0);
  ASSERT_GE(log, 0);

  server_.Kill();
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  // Another directory's listing meets the restarted server first.
  ASSERT_EQ(ShUntilOk("ls \"$M/sync/other\"", 40), 0) << drive_->Errors();

  EXPECT_EQ(::pwrite(rw, "BA", 2, 0), 2) << strerror(errno);
  char read[16] = {};
  EXPECT_EQ(::pread(rw, read, sizeof read, 0), 5) << strerror(errno);
  EXPECT_EQ(std::string(read), "BAse\n");
  EXPECT_EQ(::write(log, "two\n", 4), 4) << strerror(errno);
  EXPECT_EQ(::close(rw), 0) << strerror(errno);
  EXPECT_EQ(::close(log), 0) << strerror(errno);

  DriveMount other(server_, "demo", "restart-pass-7", scratch_.Sub("other"), scratch_.Sub("other-work"), 1);
  ASSERT_TRUE(other.Start(&error)) << error;
  std::string stored;
  EXPECT_EQ(RunShell("cat \"$M/sync/held/rw.txt\" \"$M/sync/held/log.txt\"", {"M=" + other.dir()}, &stored), 0);
  EXPECT_EQ(stored, "BAse\none\ntwo\n");
  EXPECT_EQ(other.Stop(), 0) << other.Errors();
  EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
}

// Files open across a restart, whose directory another client renames or
// moves once the server is back: their closes store them in the directory
// where it is now, as without the restart, instead of failing to find it
// by the old path: an existing file appended to and a file made by its open.
TEST_P(DriveThroughRestart, AFileOpenAcrossARestartIsStoredWhereAnotherClientMovedItsDirectory) {
  std::string error;
  DriveMount other(server_, "demo", "restart-pass-7", scratch_.Sub("other"), scratch_.Sub("other-work"), 1);
  ASSERT_TRUE(other.Start(&error)) << error;
  auto onOther = [&](const std::string& script, std::string* out = nullptr) {
    return RunShell("cd \"$M/sync\" && " + script, {"M=" + other.dir()}, out);
  };
  ASSERT_EQ(onOther("mkdir -p a/d c/d c/x && printf 'old-a\\n' > a/d/f && printf 'old-c\\n' > c/d/f"), 0);
  std::vector<std::string> paths;
  for (const char* path : {"sync/a/d/f", "sync/a/d/new", "sync/c/d/f", "sync/c/d/new"}) {
    paths.push_back(drive_->At(path));
  }
  FilesHeldOpen holder(paths, "one\n", "two\n", true);
  ASSERT_TRUE(holder.held()) << "the holder could not open and write the files";

  server_.Kill();
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  // This drive meets the restarted server before the move.
  ASSERT_EQ(ShUntilOk("mkdir \"$M/sync/met\"", 40), 0) << drive_->Errors();
  ASSERT_EQ(onOther("mv a/d a/e && mv c/d c/x/"), 0);

  const std::optional<int> code = holder.Finish();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << "a write or close after the move failed\n" << drive_->Errors();
  std::string stored;
  EXPECT_EQ(onOther("cat a/e/f a/e/new c/x/d/f c/x/d/new", &stored), 0);
  EXPECT_EQ(stored, "old-a\none\ntwo\none\ntwo\nold-c\none\ntwo\none\ntwo\n");
  EXPECT_EQ(other.Stop(), 0) << other.Errors();
  EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
}

// A drive whose session the server no longer knows: the drive is stopped
// (SIGSTOP, as a machine put to sleep stops it) for longer than its token
// lives, so the token expires unrenewed. Once it goes on, it logs in again by
// itself: a file held open for writing across the pause is stored whole, and
// new copies work.
TEST(DrivePastItsToken, LogsInAgainAndStoresWhatWasWrittenAcrossThePause) {
  NIMBORA_SKIP_WITHOUT_FUSE();
  TempDir scratch("nimbora-token-e2e");
  const std::string local = scratch.Sub("local", true);
  VServerProcess server;
  server.SetExtraArgs({"--token-lifetime", "2", "--token-grace", "0"});
  ASSERT_TRUE(server.AddAccount("demo", "sleep-pass-5")) << server.Log();
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error << server.Log();
  DriveMount drive(server, "demo", "sleep-pass-5", scratch.Sub("mnt"), scratch.Sub("work"), 1);
  ASSERT_TRUE(drive.Start(&error)) << error;
  const std::vector<std::string> vars{"M=" + drive.dir(), "L=" + local};
  ASSERT_EQ(RunShell("printf 'copied after the pause\n' > \"$L/small.txt\" && mkdir \"$M/sync/d\"", vars), 0);

  const pid_t writer = SpawnProgram(
      "/bin/sh", {"-c", "(printf 'written before '; : > \"$L/opened\"; sleep 4; printf 'and after') > \"$M/sync/d/held.txt\""},
      {"PATH=/usr/bin:/bin", "M=" + drive.dir(), "L=" + local}, scratch.Sub("writer.out"), scratch.Sub("writer.err"));
  ASSERT_GT(writer, 0);
  for (int i = 0; i < 200 && ::access((local + "/opened").c_str(), F_OK) != 0; ++i) usleep(25000);
  ASSERT_EQ(::access((local + "/opened").c_str(), F_OK), 0) << "the writer did not start";
  ASSERT_EQ(kill(drive.pid(), SIGSTOP), 0);
  usleep(3000000);
  ASSERT_EQ(kill(drive.pid(), SIGCONT), 0);
  const std::optional<int> written = WaitForExit(writer, 60000);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 0) << ReadFileBytes(scratch.Sub("writer.err"));
  EXPECT_EQ(RunShell("cp \"$L/small.txt\" \"$M/sync/d/\"", vars), 0) << drive.Errors();
  EXPECT_EQ(drive.Stop(), 0) << drive.Errors();

  DriveMount again(server, "demo", "sleep-pass-5", scratch.Sub("again"), scratch.Sub("work"), 1);
  ASSERT_TRUE(again.Start(&error)) << error;
  EXPECT_EQ(ReadFileBytes(again.dir() + "/sync/d/held.txt"), "written before and after");
  EXPECT_EQ(ReadFileBytes(again.dir() + "/sync/d/small.txt"), "copied after the pause\n");
  EXPECT_EQ(again.Stop(), 0) << again.Errors();
}

// Files finished while the server stays away for longer than the drive
// waits, by programs that never see their close fail (shell redirects: each
// subshell simply exits).
class DriveThroughALongOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(server_.AddAccount("demo", kPassword)) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    drive_ = std::make_unique<DriveMount>(server_, "demo", kPassword, scratch_.Sub("mnt"), scratch_.Sub("work"), 4);
    ASSERT_TRUE(drive_->Start(&error)) << error;
    vars_ = {"M=" + drive_->dir(), "L=" + local_};
  }

  // Opens each file of sync/d for writing and writes "<name> written
  // before " into it; then the server is killed, each writes "and while
  // away" and exits. Returns once their closes have failed: the flush at exit
  // once the drive has waited out the outage, then the last close, which
  // tries once more a moment later.
  void FinishWhileTheServerIsAway(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += name + " ";
    const pid_t writer = SpawnProgram(
        "/bin/sh",
        {"-c",
         "for f in " + list + "; do (printf \"$f written before \"; : > \"$L/opened-$f\"; "
         "while [ ! -e \"$L/go\" ]; do sleep 0.1; done; printf 'and while away') > \"$M/sync/d/$f\" & done; wait"},
        {"PATH=/usr/bin:/bin", "M=" + drive_->dir(), "L=" + local_}, scratch_.Sub("writer.out"),
        scratch_.Sub("writer.err"));
    ASSERT_GT(writer, 0);
    for (const std::string& name : names) {
      const std::string opened = local_ + "/opened-" + name;
      for (int i = 0; i < 400 && ::access(opened.c_str(), F_OK) != 0; ++i) usleep(25000);
      ASSERT_EQ(::access(opened.c_str(), F_OK), 0) << "the writer of " << name << " did not start";
    }
    server_.Kill();
    ASSERT_EQ(RunShell(": > \"$L/go\"", vars_), 0);
    const std::optional<int> written = WaitForExit(writer, 90000);
    ASSERT_TRUE(written.has_value()) << "the writers did not end";
    usleep(6000000);
  }

  static std::string Written(const std::string& name) { return name + " written before and while away"; }

  static constexpr const char* kPassword = "away-pass-4";
  TempDir scratch_{"nimbora-outage-e2e"};
  std::string local_ = scratch_.Sub("local", true);
  VServerProcess server_;
  std::unique_ptr<DriveMount> drive_;
  std::vector<std::string> vars_;
};

// The drive keeps the bytes and stores them once the server is back, with
// no further call of the program: a drive that starts afterwards reads them
// while the first one is still mounted. A new file, an existing one cut and
// written again, and one renamed as soon as the server is back (its bytes go
// with the new name, whether they were stored before the rename or after).
// The new file's content, placed in the finish directory before the server
// went away, is removed meanwhile, as the content sweep removes content no
// version names: the drive places it again from the bytes it holds.
TEST_F(DriveThroughALongOutage, AFileClosedWhileTheServerIsAwayIsStoredOnceItIsBack) {
  ASSERT_EQ(RunShell("mkdir \"$M/sync/d\" && printf 'first version' > \"$M/sync/d/kept.txt\"", vars_), 0);
  ASSERT_NO_FATAL_FAILURE(FinishWhileTheServerIsAway({"new.txt", "kept.txt", "moved.txt"}));
  const std::string swept = ContentPath(server_.finish_dir(), Sha1Of(Written("new.txt")));
  ASSERT_EQ(::unlink(swept.c_str()), 0) << swept;
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  int moved = -1;
  for (int i = 0; i < 40 && moved != 0; ++i) {
    moved = RunShell("mv \"$M/sync/d/moved.txt\" \"$M/sync/d/moved-away.txt\"", vars_);
    if (moved != 0) usleep(250000);
  }
  ASSERT_EQ(moved, 0) << drive_->Errors();

  DriveMount direct(server_, "demo", kPassword, scratch_.Sub("direct"), scratch_.Sub("direct-work"), 1);
  ASSERT_TRUE(direct.Start(&error)) << error;
  std::string stored = "[ ! -e \"$M/sync/d/moved.txt\" ]";
  for (const auto& [name, written] : std::vector<std::pair<std::string, std::string>>{
           {"new.txt", "new.txt"}, {"kept.txt", "kept.txt"}, {"moved-away.txt", "moved.txt"}}) {
    stored += " && [ \"$(cat \"$M/sync/d/" + name + "\")\" = '" + Written(written) + "' ]";
  }
  int found = -1;
  for (int i = 0; i < 240 && found != 0; ++i) {
    found = RunShell(stored, {"M=" + direct.dir()});
    if (found != 0) usleep(250000);
  }
  EXPECT_EQ(found, 0) << "the files are stored while the first drive is still mounted" << drive_->Errors();
  EXPECT_EQ(RunShell(stored, vars_), 0) << "and read back whole through it";
  EXPECT_EQ(direct.Stop(), 0) << direct.Errors();
  EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
}

// A drive stopped before the server is back cannot store the bytes: it says
// which file was not stored and where its bytes are, and they are there, in
// a private copy (their content file in the finish directory is referenced
// by nothing, and goes with a sweep).
TEST_F(DriveThroughALongOutage, ADriveStoppedFirstTellsWhereTheBytesOfAFileItCouldNotStoreAre) {
  ASSERT_EQ(RunShell("mkdir \"$M/sync/d\"", vars_), 0);
  ASSERT_NO_FATAL_FAILURE(FinishWhileTheServerIsAway({"new.txt"}));
  EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
  const std::string errors = drive_->Errors();
  const std::string told = "'/sync/d/new.txt' not stored (err=-1231): its bytes are in '";
  const size_t at = errors.find(told);
  ASSERT_NE(at, std::string::npos) << errors;
  const size_t from = at + told.size();
  const std::string where = errors.substr(from, errors.find('\'', from) - from);
  EXPECT_EQ(ReadFileBytes(where), Written("new.txt")) << where;
  // A private copy, not an unreferenced content that a sweep would remove.
  EXPECT_NE(where.rfind(server_.finish_dir() + "/", 0), 0u) << where;
}

// An fsync that cannot store the bytes (the server stays away for longer
// than the drive waits) fails with EIO instead of reporting them kept. Once
// the server is back, the next fsync stores what was written, and it
// outlives the drive: another drive reads it after this one is killed with
// the descriptor still open.
TEST_F(DriveThroughALongOutage, AnFsyncFailsWhileTheServerIsAwayAndStoresOnceItIsBack) {
  const int fd = ::open(drive_->At("sync/synced.txt").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "written before", 14), 14);
  server_.Kill();
  errno = 0;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error << server_.Log();
  // Written after the restart, whose fork may have stored the earlier bytes
  // by closing an inherited copy of the descriptor.
  ASSERT_EQ(::write(fd, ", after", 7), 7);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno) << drive_->Errors();
  drive_->Stop(SIGKILL);
  ::close(fd);

  DriveMount direct(server_, "demo", kPassword, scratch_.Sub("direct"), scratch_.Sub("direct-work"), 1);
  ASSERT_TRUE(direct.Start(&error)) << error;
  EXPECT_EQ(ReadFileBytes(direct.At("sync/synced.txt")), "written before, after");
  EXPECT_EQ(direct.Stop(), 0) << direct.Errors();
}

// A server that takes connections and answers nothing (stopped, or hung on
// its disk) is waited on like any outage, once; past that wait, calls fail
// at once instead of each waiting for an answer that does not come (12 s
// and more each), and once the server answers again calls work within a few
// seconds.
TEST_F(DriveThroughALongOutage, AServerThatAnswersNothingMakesLaterCallsFailAtOnce) {
  ASSERT_EQ(RunShell("mkdir \"$M/sync/before\"", vars_), 0);
  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  EXPECT_NE(RunShell("mkdir \"$M/sync/first\"", vars_), 0);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(RunShell("mkdir \"$M/sync/later" + std::to_string(i) + "\"", vars_), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "call " << i;
  }
  ASSERT_EQ(::kill(server_.pid(), SIGCONT), 0);
  int made = -1;
  for (int i = 0; i < 50 && made != 0; ++i) {
    made = RunShell("mkdir -p \"$M/sync/back\"", vars_);
    if (made != 0) usleep(200000);
  }
  EXPECT_EQ(made, 0) << drive_->Errors();
}

// A server and a drive, for tests of a restore of a backup copy under the
// mounted drive_.
class RestoredStore : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(server_.AddAccount("demo", "restore-pass-6")) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    ASSERT_TRUE(drive_.Start(&error)) << error;
  }

  TempDir scratch_{"nimbora-restore-e2e"};
  VServerProcess server_;
  DriveMount drive_{server_, "demo", "restore-pass-6", scratch_.Sub("mnt"), scratch_.Sub("work"), 1};
};

// The server stopped and started again on a copy of its store taken before
// (a backup put back, as the README's restore does) gives the identifiers of
// the entries made after the copy to new entries. A drive that stayed mounted
// across it learns the store again: the entries the copy lacks are gone for
// it, and removing or renaming them fails instead of removing or renaming
// the new entries of another client that now carry their identifiers.
TEST_F(RestoredStore, ADriveMountedAcrossARestoreNeverTakesNewEntriesForOnesItKnew) {
  std::string error;
  const std::vector<std::string> vars = {"M=" + drive_.dir()};
  ASSERT_EQ(RunShell("mkdir \"$M/sync/r\" && echo kept > \"$M/sync/r/kept.txt\"", vars), 0) << drive_.Errors();
  const std::string copy = scratch_.Sub("copy.db");
  ASSERT_EQ(server_.RunAdmin({"backup", copy}), 0) << server_.Log();
  ASSERT_EQ(RunShell("for f in two three; do echo $f > \"$M/sync/r/$f.txt\"; done && mkdir \"$M/sync/r/later\" && "
                     "ls \"$M/sync/r\" > /dev/null",
                     vars),
            0)
      << drive_.Errors();

  ASSERT_TRUE(RestoreCopy(server_, copy, &error)) << error << server_.Log();

  DriveMount other(server_, "demo", "restore-pass-6", scratch_.Sub("other"), scratch_.Sub("other-work"), 1);
  ASSERT_TRUE(other.Start(&error)) << error;
  const std::vector<std::string> otherVars = {"M=" + other.dir()};
  ASSERT_EQ(RunShell("for f in a b c d e; do echo new $f > \"$M/sync/r/new-$f.txt\"; done && mkdir \"$M/sync/r/newdir\"",
                     otherVars),
            0)
      << other.Errors();

  EXPECT_NE(RunShell("rm \"$M/sync/r/two.txt\"", vars), 0) << "a file the restored store lacks was removed";
  EXPECT_NE(RunShell("mv \"$M/sync/r/three.txt\" \"$M/sync/r/moved.txt\"", vars), 0);
  EXPECT_NE(RunShell("rmdir \"$M/sync/r/later\"", vars), 0);
  for (const std::vector<std::string>* mount : {&vars, &otherVars}) {
    std::string listed;
    ASSERT_EQ(RunShell("cd \"$M/sync/r\" && for f in *; do printf '%s:' \"$f\"; cat \"$f\" 2>/dev/null || echo dir; done",
                       *mount, &listed),
              0);
    EXPECT_EQ(listed,
              "kept.txt:kept\nnew-a.txt:new a\nnew-b.txt:new b\nnew-c.txt:new c\nnew-d.txt:new d\nnew-e.txt:new e\n"
              "newdir:dir\n")
        << mount->front();
  }
  EXPECT_EQ(other.Stop(), 0) << other.Errors();
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Errors();
}

// A file held open on one drive across a restore of a copy taken before the
// file and its directory were made; the other drive then makes a directory
// and a file of the same name, which the restored store gives the old
// identifiers. The held file's bytes must not go into that other file (its
// directory's identifiers, learnt before, now name another directory).
TEST_F(RestoredStore, AFileOpenAcrossARestoreNeverSavesIntoAnEntryThatTookItsIdentifiers) {
  std::string error;
  DriveMount holderDrive(server_, "demo", "restore-pass-6", scratch_.Sub("other"), scratch_.Sub("other-work"), 1);
  ASSERT_TRUE(holderDrive.Start(&error)) << error;
  const std::vector<std::string> vars = {"M=" + drive_.dir()};
  ASSERT_EQ(RunShell("mkdir \"$M/sync/a\" && echo seed > \"$M/sync/a/seed\"", vars), 0) << drive_.Errors();
  const std::string copy = scratch_.Sub("copy.db");
  ASSERT_EQ(server_.RunAdmin({"backup", copy}), 0) << server_.Log();
  ASSERT_EQ(RunShell("mkdir \"$M/sync/a/D\" && echo original > \"$M/sync/a/D/X\"", vars), 0) << drive_.Errors();

  // Its close may fail: the store the file was in is gone.
  FilesHeldOpen holder({holderDrive.At("sync/a/D/X")}, "w1\n", "w2\n", false);
  ASSERT_TRUE(holder.held()) << "the holder could not open and write the file";

  ASSERT_TRUE(RestoreCopy(server_, copy, &error)) << error << server_.Log();
  for (int i = 0; i < 40 && RunShell("ls \"$M/sync/a\" > /dev/null", vars) != 0; ++i) usleep(250000);
  ASSERT_EQ(RunShell("mkdir \"$M/sync/c\" && echo victim > \"$M/sync/c/X\"", vars), 0) << drive_.Errors();

  const std::optional<int> code = holder.Finish();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  DriveMount fresh(server_, "demo", "restore-pass-6", scratch_.Sub("fresh"), scratch_.Sub("fresh-work"), 1);
  ASSERT_TRUE(fresh.Start(&error)) << error;
  EXPECT_EQ(ReadFileBytes(fresh.At("sync/c/X")), "victim\n");
  EXPECT_EQ(fresh.Stop(), 0) << fresh.Errors();
  EXPECT_EQ(holderDrive.Stop(), 0) << holderDrive.Errors();
  EXPECT_EQ(drive_.Stop(), 0) << drive_.Errors();
}

// Requests whose connection is cut: before the server sees them, or after
// the server served them and before the reply (a server killed at either
// moment), through a relay between the drive and the real server. The drive
// settles each with a listing and sends again one that did not take effect,
// so the program's call succeeds and the store holds what it asked for, as
// a new drive straight on the server shows.
class LostReply : public ::testing::Test {
 protected:
  // The request to cut: the first of its type (and, when given, of its
  // name; for a registration, a create-only one or not) after Arm.
  struct Target {
    std::mutex lock;
    int type = 0;
    std::string name;
    bool createOnly = false;
    FrameRelay::Verdict verdict = FrameRelay::Verdict::kForward;
    bool cut = false;
  };

  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(server_.AddAccount("demo", kPassword)) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    FrameRelay::Options options;
    options.judge = [this](const comm_web2vs::Package& request) { return Judge(request); };
    relay_ = std::make_unique<FrameRelay>(server_.port(), std::move(options));
    ASSERT_TRUE(relay_->Start());
    drive_ = std::make_unique<DriveMount>(server_, "demo", kPassword, scratch_.Sub("mnt"), scratch_.Sub("work"), 1);
    drive_->SetServerPort(relay_->port());
    ASSERT_TRUE(drive_->Start(&error)) << error;
  }

  FrameRelay::Verdict Judge(const comm_web2vs::Package& request) {
    std::lock_guard<std::mutex> guard(target_.lock);
    if (target_.cut || static_cast<int>(request.type()) != target_.type) return FrameRelay::Verdict::kForward;
    if (request.type() == comm_web2vs::PKG_UPDATE_FILE) {
      const comm_web2vs::UpdateFile& update = request.update_file();
      if (update.file_name() != target_.name || update.create_only() != target_.createOnly) {
        return FrameRelay::Verdict::kForward;
      }
    }
    target_.cut = true;
    return target_.verdict;
  }

  void Arm(int type, const std::string& name, bool createOnly, FrameRelay::Verdict verdict) {
    std::lock_guard<std::mutex> guard(target_.lock);
    target_.type = type;
    target_.name = name;
    target_.createOnly = createOnly;
    target_.verdict = verdict;
    target_.cut = false;
  }

  bool WasCut() {
    std::lock_guard<std::mutex> guard(target_.lock);
    return target_.cut;
  }

  int Sh(const std::string& script, const std::string& mount) {
    return RunShell(script, {"M=" + mount, "L=" + local_});
  }

  // A drive straight on the server that has seen nothing yet.
  std::unique_ptr<DriveMount> DirectDrive() {
    auto direct = std::make_unique<DriveMount>(server_, "demo", kPassword, scratch_.Sub("direct"),
                                               scratch_.Sub("work"), 1);
    std::string error;
    EXPECT_TRUE(direct->Start(&error)) << error;
    return direct;
  }

  static constexpr const char* kPassword = "lost-pass-3";
  TempDir scratch_{"nimbora-lost-reply"};
  std::string local_ = scratch_.Sub("local", true);
  VServerProcess server_;
  Target target_;
  std::unique_ptr<FrameRelay> relay_;
  std::unique_ptr<DriveMount> drive_;
};

constexpr FrameRelay::Verdict kBefore = FrameRelay::Verdict::kCutBefore;
constexpr FrameRelay::Verdict kAfter = FrameRelay::Verdict::kCutAfter;

// Copies whose registration is cut: the copy succeeds and the file holds its
// bytes, with as many versions as a copy nobody cut.
TEST_F(LostReply, ARegistrationIsSettledAndSentAgainWhenItDidNotTakeEffect) {
  const std::string& M = drive_->dir();
  ASSERT_EQ(Sh("mkdir \"$M/sync/cut\" && head -c 100000 /dev/urandom > \"$L/bytes\" && "
               "printf old > \"$M/sync/cut/control-old\" && cp \"$L/bytes\" \"$M/sync/cut/control-new\" && "
               "cp \"$L/bytes\" \"$M/sync/cut/control-old\"",
               M),
            0);
  const struct {
    const char* name;
    bool existing;  // a new version of a file, else a new file
    bool createOnly;
    FrameRelay::Verdict verdict;
  } cases[] = {
      {"new-cut-before", false, false, kBefore},    {"new-cut-after", false, false, kAfter},
      {"created-cut-before", false, true, kBefore}, {"created-cut-after", false, true, kAfter},
      {"old-cut-before", true, false, kBefore},     {"old-cut-after", true, false, kAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "\"$M/sync/cut/" + std::string(c.name) + "\"";
    if (c.existing) {
      ASSERT_EQ(Sh("printf old > " + file, M), 0);
    }
    Arm(comm_web2vs::PKG_UPDATE_FILE, c.name, c.createOnly, c.verdict);
    EXPECT_EQ(Sh("cp \"$L/bytes\" " + file, M), 0) << drive_->Errors();
    EXPECT_TRUE(WasCut()) << "the relay saw no such registration";
  }
  ASSERT_EQ(drive_->Stop(), 0) << drive_->Errors();

  std::unique_ptr<DriveMount> direct = DirectDrive();
  auto versions = [&](const std::string& name) {
    std::string out;
    RunShell("ls \"$M/history/sync/cut/" + name + "\" | wc -l", {"M=" + direct->dir()}, &out);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sh("cmp \"$L/bytes\" \"$M/sync/cut/" + std::string(c.name) + "\"", direct->dir()), 0);
    EXPECT_EQ(versions(c.name), versions(c.existing ? "control-old" : "control-new"));
  }
  EXPECT_EQ(direct->Stop(), 0) << direct->Errors();
}

// Creations, deletions, renames and moves whose request is cut: the call
// succeeds, and both this drive and a new one show the change made.
TEST_F(LostReply, ANamespaceChangeIsSettledAndSentAgainWhenItDidNotTakeEffect) {
  const struct {
    const char* name;
    const char* setup;  // in $D, the case's own directory
    int type;           // of the request to cut
    const char* change;
    const char* check;  // what holds afterwards
  } changes[] = {
      {"mkdir", ":", comm_web2vs::PKG_CREATE_DIRECTORY, "mkdir \"$D/made\"", "test -d \"$D/made\""},
      {"rm", "printf x > \"$D/f\"", comm_web2vs::PKG_DEL_FILE, "rm \"$D/f\"",
       "test ! -e \"$D/f\" && test -z \"$(ls -A \"$D\")\""},
      {"rmdir", "mkdir \"$D/sub\"", comm_web2vs::PKG_DEL_DIR, "rmdir \"$D/sub\"", "test ! -e \"$D/sub\""},
      {"rename_file", "printf x > \"$D/a\"", comm_web2vs::PKG_RENAME_FILE, "mv \"$D/a\" \"$D/b\"",
       "test ! -e \"$D/a\" && test \"$(cat \"$D/b\")\" = x"},
      {"rename_dir", "mkdir \"$D/da\" && printf y > \"$D/da/in\"", comm_web2vs::PKG_RENAME_DIR,
       "mv \"$D/da\" \"$D/db\"", "test ! -e \"$D/da\" && test \"$(cat \"$D/db/in\")\" = y"},
      {"move_file", "mkdir \"$D/into\" && printf z > \"$D/m\"", comm_web2vs::PKG_MOVE_FILE,
       "mv \"$D/m\" \"$D/into/m2\"", "test ! -e \"$D/m\" && test \"$(cat \"$D/into/m2\")\" = z"},
      {"replace_file", "printf new > \"$D/n\" && printf old > \"$D/o\"", comm_web2vs::PKG_MOVE_FILE,
       "mv \"$D/n\" \"$D/o\"", "test ! -e \"$D/n\" && test \"$(cat \"$D/o\")\" = new"},
      {"move_dir", "mkdir \"$D/into\" \"$D/md\" && printf w > \"$D/md/in\"", comm_web2vs::PKG_MOVE_DIR,
       "mv \"$D/md\" \"$D/into/\"", "test ! -e \"$D/md\" && test \"$(cat \"$D/into/md/in\")\" = w"},
  };
  const std::string& M = drive_->dir();
  std::vector<std::pair<std::string, std::string>> made;  // directory, check
  for (const auto& c : changes) {
    for (const FrameRelay::Verdict verdict : {kBefore, kAfter}) {
      const std::string dir = std::string("sync/") + c.name + (verdict == kBefore ? "-before" : "-after");
      SCOPED_TRACE(dir);
      const std::string D = "D=\"$M/" + dir + "\"; ";
      ASSERT_EQ(Sh(D + "mkdir \"$D\" && " + c.setup, M), 0) << drive_->Errors();
      Arm(c.type, "", false, verdict);
      EXPECT_EQ(Sh(D + c.change, M), 0) << drive_->Errors();
      EXPECT_TRUE(WasCut()) << "the relay saw no such request";
      EXPECT_EQ(Sh(D + c.check, M), 0) << "on this drive";
      made.emplace_back(D, c.check);
    }
  }
  ASSERT_EQ(drive_->Stop(), 0) << drive_->Errors();

  std::unique_ptr<DriveMount> direct = DirectDrive();
  for (const auto& [D, check] : made) EXPECT_EQ(Sh(D + check, direct->dir()), 0) << D << "on a new drive";
  EXPECT_EQ(direct->Stop(), 0) << direct->Errors();
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, DriveThroughRestart, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbora_test
