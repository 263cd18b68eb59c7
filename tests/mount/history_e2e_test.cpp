// The mounted drive's "history" folder through ordinary tools: the real
// `nimbora` against the real server on 127.0.0.1. Every version of a file is
// listed under history/sync with its time and size and reads back byte for
// byte (never through a content file turned into a link, never from one of
// another size); history/recycle lists what was deleted and a move out of
// it restores the entry; every change inside history fails with EROFS and
// changes nothing. Every case runs with one worker thread and with four.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mount/drive_mount.h"
#include "tests/support/content_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

std::string UtcText(time_t seconds) {
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &parts);
  return text;
}

std::string Grouped(int64_t size) {
  std::string digits = std::to_string(size);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text + (size == 1 ? " byte" : " bytes");
}

class History : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(server_.AddAccount("demo", "history-password")) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    drive_ = std::make_unique<DriveMount>(server_, "demo", "history-password", scratch_.Sub("mnt"),
                                          scratch_.Sub("work"), GetParam());
    ASSERT_TRUE(drive_->Start(&error)) << error;
  }

  void TearDown() override {
    if (drive_) {
      EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
    }
  }

  // Runs a shell script with $M the mount and $H its history folder, in the
  // C locale (ls sorts by bytes).
  int Sh(const std::string& script, std::string* out = nullptr, std::string* err = nullptr) {
    return RunShell("export LC_ALL=C; " + script, {"M=" + drive_->dir(), "H=" + drive_->At("history")}, out, err);
  }

  std::string Out(const std::string& script) {
    std::string out;
    std::string err;
    EXPECT_EQ(Sh(script, &out, &err), 0) << script << "\n" << err;
    return out;
  }

  std::string At(const std::string& relative) { return drive_->At(relative); }

  TempDir scratch_{"nimbora-history"};
  VServerProcess server_;
  std::unique_ptr<DriveMount> drive_;
};

TEST_P(History, EveryVersionIsListedWithItsTimeAndSizeAndReadsBackByteForByte) {
  Out("mkdir -p \"$M/sync/docs/deep\"");
  // Small, empty, one byte, and a large one that takes many reads; the last
  // two land in the same second as others more often than not.
  const std::vector<std::string> contents = {"first version\n", "", "x", RandomBytes(700 * 1024 + 3, 7),
                                             "the last one"};
  const std::string file = At("sync/docs/deep/report.final.txt");
  time_t before = time(nullptr);
  for (const std::string& bytes : contents) WriteWhole(file, bytes);
  time_t after = time(nullptr);
  WriteWhole(At("sync/docs/README"), "no extension");

  EXPECT_EQ(Out("ls -1 \"$H\""), "oneway\nrecycle\nsync\n");
  EXPECT_EQ(Out("ls -1 \"$H/sync\""), "docs\n");
  EXPECT_EQ(Out("ls -1 \"$H/sync/docs\""), "README\ndeep\n");
  // Files of sync are directories of their versions here.
  EXPECT_EQ(Out("stat -c '%F %a' \"$H/sync/docs/deep\" \"$H/sync/docs/deep/report.final.txt\""),
            "directory 555\ndirectory 555\n");

  // Creating the file registered it empty before the first bytes came.
  std::vector<std::string> versions = {""};
  versions.insert(versions.end(), contents.begin(), contents.end());
  std::vector<std::string> names = Lines(Out("ls -1 \"$H/sync/docs/deep/report.final.txt\""));
  ASSERT_EQ(names.size(), versions.size());
  const std::regex pattern(R"(^(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)(#\d+)? \(([\d,]+ bytes?)\)\.txt$)");
  std::string previousTime;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(names[i], parts, pattern));
    EXPECT_EQ(parts[3].str(), Grouped(static_cast<int64_t>(versions[i].size())));
    // Same second as the one before: numbered; else plain.
    EXPECT_EQ(parts[2].matched, parts[1].str() == previousTime);
    previousTime = parts[1].str();

    std::string path = At("history/sync/docs/deep/report.final.txt/" + names[i]);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(versions[i].size()));
    EXPECT_GE(st.st_mtime, before - 1);
    EXPECT_LE(st.st_mtime, after + 1);
    EXPECT_EQ(UtcText(st.st_mtime), parts[1].str()) << "the name's time is the version's, in UTC";
    EXPECT_EQ(ReadFileBytes(path), versions[i]) << "version " << i + 1;
  }
  // A read from the middle of the large version, as a program seeking does.
  std::string large = At("history/sync/docs/deep/report.final.txt/" + names[4]);
  EXPECT_EQ(Out("dd if=\"" + large + "\" bs=1000 skip=300 count=2 status=none | sha1sum | cut -c1-40"),
            Hex(Sha1Of(versions[4].substr(300000, 2000))) + "\n");
  // Without an extension, the name ends with the size (empty, then written).
  std::vector<std::string> plain = Lines(Out("ls -1 \"$H/sync/docs/README\""));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_TRUE(std::regex_match(plain[1], std::regex(R"(^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d(#2)? \(12 bytes\)$)")))
      << plain[1];
  // A version that never existed, and a name below a version.
  EXPECT_NE(Sh("cat \"$H/sync/docs/README/2001-01-01 00.00.00 (12 bytes)\" 2>/dev/null"), 0);
  EXPECT_NE(Sh("ls \"$H/sync/docs/README/" + plain[1] + "/x\" 2>/dev/null"), 0);
  // A new version appears in a new listing.
  WriteWhole(At("sync/docs/README"), "now longer than before");
  EXPECT_EQ(Lines(Out("ls -1 \"$H/sync/docs/README\"")).size(), 3u);
}

TEST_P(History, EveryChangeInsideHistoryFailsReadOnlyAndChangesNothing) {
  Out("mkdir -p \"$M/sync/d\" && printf one > \"$M/sync/d/f.txt\" && printf two > \"$M/sync/d/f.txt\""
      " && printf gone > \"$M/sync/gone.txt\" && rm \"$M/sync/gone.txt\" && printf live > \"$M/sync/live.txt\"");
  std::string version = Lines(Out("ls -1 \"$H/sync/d/f.txt\""))[0];
  std::string before = Out("ls -lR --time-style=+%s \"$H\"; cat \"$H/sync/d/f.txt\"/*; cat \"$H/recycle/gone.txt\"");

  struct Case {
    const char* what;
    const char* script;
  };
  const Case cases[] = {
      {"overwrite a version", "printf x > \"$V\""},
      {"append to a version", "printf x >> \"$V\""},
      {"truncate a version", "truncate -s 0 \"$V\""},
      {"touch a version", "touch \"$V\""},
      {"chmod a version", "chmod 644 \"$V\""},
      {"remove a version", "rm -f \"$V\""},
      {"create beside the versions", "printf x > \"$H/sync/d/f.txt/new\""},
      {"create in a mirrored directory", "printf x > \"$H/sync/d/new.txt\""},
      {"create in history itself", "printf x > \"$H/new.txt\""},
      {"create in the recycle bin", "cp \"$M/sync/live.txt\" \"$H/recycle/\""},
      {"write to a recycle-bin entry", "printf x > \"$H/recycle/gone.txt\""},
      {"remove a recycle-bin entry", "rm -f \"$H/recycle/gone.txt\""},
      {"mkdir in a mirrored directory", "mkdir \"$H/sync/d/newdir\""},
      {"mkdir in the versions", "mkdir \"$H/sync/d/f.txt/newdir\""},
      {"rmdir the versions of a file", "rmdir \"$H/sync/d/f.txt\""},
      {"rename a version", "mv \"$V\" \"$H/sync/d/f.txt/renamed\""},
      {"move a version out", "mv \"$V\" \"$M/sync/copy.txt\""},
      {"move a file of sync in", "mv \"$M/sync/live.txt\" \"$H/sync/d/\""},
      {"move a file of sync into the bin", "mv \"$M/sync/live.txt\" \"$H/recycle/\""},
      {"rename the history folder", "mv \"$H\" \"$M/sync/h\""},
      {"rename a mirrored directory", "mv \"$H/sync/d\" \"$H/sync/e\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    std::vector<std::string> env = {"M=" + drive_->dir(), "H=" + At("history"),
                                    "V=" + At("history/sync/d/f.txt/" + version)};
    EXPECT_NE(RunShell(std::string("export LC_ALL=C; ") + c.script, env, nullptr, &err), 0);
    EXPECT_NE(err.find("Read-only file system"), std::string::npos) << err;
  }
  EXPECT_EQ(Out("ls -lR --time-style=+%s \"$H\"; cat \"$H/sync/d/f.txt\"/*; cat \"$H/recycle/gone.txt\""), before);
  EXPECT_EQ(Out("ls -1 \"$M/sync\" && cat \"$M/sync/live.txt\" \"$M/sync/d/f.txt\""), "d\nlive.txt\nlivetwo");
}

TEST_P(History, TheRecycleBinListsDeletedEntriesAndAMoveOutRestoresThem) {
  Out("mkdir -p \"$M/sync/keep\" \"$M/sync/p\" \"$M/sync/q\" && printf alpha > \"$M/sync/a.txt\""
      " && printf 'inner bytes' > \"$M/sync/keep/inner.txt\" && printf P > \"$M/sync/p/x.txt\""
      " && printf QQ > \"$M/sync/q/x.txt\" && printf 'old b' > \"$M/sync/b.txt\"");
  Out("rm \"$M/sync/a.txt\" && rm -r \"$M/sync/keep\" && rm \"$M/sync/p/x.txt\" && rm \"$M/sync/q/x.txt\""
      " && rm \"$M/sync/b.txt\" && printf 'new b' > \"$M/sync/b.txt\"");

  // Two x.txt from different directories: the later deletion is numbered.
  EXPECT_EQ(Out("ls -1 \"$H/recycle\""), "a.txt\nb.txt\ninner.txt\nkeep\nx #2.txt\nx.txt\n");
  EXPECT_EQ(Out("cat \"$H/recycle/a.txt\" \"$H/recycle/x.txt\" \"$H/recycle/x #2.txt\""), "alphaPQQ");
  EXPECT_EQ(Out("stat -c '%F %s %a' \"$H/recycle/a.txt\" \"$H/recycle/keep\""),
            "regular file 5 444\ndirectory 0 555\n");
  EXPECT_EQ(Out("ls -A \"$H/recycle/keep\""), "");

  struct Restore {
    const char* from;  // in the bin
    const char* to;    // below the mount
    const char* check;
    const char* expected;
  };
  const Restore restores[] = {
      {"a.txt", "sync/a.txt", "cat \"$M/sync/a.txt\"", "alpha"},
      {"keep", "sync/restored", "stat -c %F \"$M/sync/restored\"", "directory\n"},
      {"inner.txt", "sync/restored/inner.txt", "cat \"$M/sync/restored/inner.txt\"", "inner bytes"},
      {"x #2.txt", "sync/p/x-from-q.txt", "cat \"$M/sync/p/x-from-q.txt\"", "QQ"},
      {"b.txt", "sync/b-old.txt", "cat \"$M/sync/b-old.txt\" \"$M/sync/b.txt\"", "old bnew b"},
  };
  // The old b.txt cannot take the name the new one holds.
  std::string err;
  EXPECT_NE(Sh("mv -T \"$H/recycle/b.txt\" \"$M/sync/b.txt\"", nullptr, &err), 0);
  EXPECT_EQ(Out("cat \"$M/sync/b.txt\""), "new b");
  for (const Restore& r : restores) {
    SCOPED_TRACE(r.from);
    Out("mv \"$H/recycle/" + std::string(r.from) + "\" \"$M/" + r.to + "\"");
    EXPECT_EQ(Out(r.check), r.expected);
  }
  EXPECT_EQ(Out("ls -1 \"$H/recycle\""), "x.txt\n");
  EXPECT_EQ(Out("ls -1 \"$M/sync\""), "a.txt\nb-old.txt\nb.txt\np\nq\nrestored\n");
  EXPECT_EQ(Out("ls -1 \"$M/sync/p\""), "x-from-q.txt\n");
  EXPECT_EQ(Out("ls -A \"$M/sync/q\""), "");
  // A restored file keeps its versions.
  // (created empty, then written: two versions).
  std::vector<std::string> kept = Lines(Out("ls -1 \"$H/sync/restored/inner.txt\""));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(ReadFileBytes(At("history/sync/restored/inner.txt/" + kept[1])), "inner bytes");
  // Nothing of the bin came back twice: a second move finds no entry.
  EXPECT_NE(Sh("mv \"$H/recycle/a.txt\" \"$M/sync/a2.txt\" 2>/dev/null"), 0);
}

// Names in the bin stay with the entries they were listed for: restoring
// by the names just listed brings back each file listed, whatever was
// restored before it, and a file deleted a moment ago is there at once.
TEST_P(History, RestoresByTheNamesListedBringBackTheFilesListed) {
  Out("cd \"$M/sync\" && mkdir d1 d2 d3 out && printf X > d1/a.txt && printf Y > d2/a.txt"
      " && printf Z > d3/a.txt && printf E > e.txt && rm d1/a.txt && rm d2/a.txt && rm d3/a.txt");
  EXPECT_EQ(Out("ls -1 \"$H/recycle\""), "a #2.txt\na #3.txt\na.txt\n");
  EXPECT_EQ(Out("cd \"$H/recycle\" && cat a.txt 'a #2.txt' 'a #3.txt'"), "XYZ");

  Out("mv \"$H/recycle/a.txt\" \"$M/sync/out/x.txt\"");
  Out("mv \"$H/recycle/a #2.txt\" \"$M/sync/out/y.txt\"");
  Out("rm \"$M/sync/e.txt\" && mv \"$H/recycle/e.txt\" \"$M/sync/out/e.txt\"");
  Out("mv \"$H/recycle/a #3.txt\" \"$M/sync/out/z.txt\"");
  EXPECT_EQ(Out("cd \"$M/sync/out\" && cat x.txt y.txt z.txt e.txt"), "XYZE");
  EXPECT_EQ(Out("ls -A \"$H/recycle\""), "");
}

// A path's history holds every state it had, also those of files that held
// its name before: an editor saving by writing a new file and renaming it
// over the old one, and a file removed and made again.
TEST_P(History, APathsHistoryKeepsWhatEarlierFilesUnderItsNameHeld) {
  Out("cd \"$M/sync\" && printf 'draft 1' > notes.txt && for i in 2 3 4; do"
      " printf \"draft $i\" > .notes.swp && mv .notes.swp notes.txt; done"
      " && printf a > run.log && rm run.log && printf b > run.log && rm run.log && printf c > run.log");
  EXPECT_EQ(Out("cd \"$H/sync/notes.txt\" && cat *"), "draft 1draft 2draft 3draft 4");
  EXPECT_EQ(Out("cd \"$H/sync/run.log\" && cat *"), "abc");
  EXPECT_EQ(Out("cat \"$M/sync/notes.txt\" \"$M/sync/run.log\""), "draft 4c");
}

// What goes into a one-way root (paxload's uploads) has its history too.
TEST_P(History, OnewayRootsHaveTheirHistory) {
  Out("mkdir -p \"$M/oneway/up/in\" && printf v1 > \"$M/oneway/up/in/f.txt\" && printf v2 > \"$M/oneway/up/in/f.txt\"");
  EXPECT_EQ(Out("ls -1 \"$H/oneway\"; ls -1 \"$H/oneway/up\""), "up\nin\n");
  EXPECT_EQ(Out("cd \"$H/oneway/up/in/f.txt\" && cat *"), "v1v2");
  std::string err;
  EXPECT_NE(Sh("printf x > \"$H/oneway/up/in/new.txt\"", nullptr, &err), 0);
}

TEST_P(History, AVersionReadsOnlyItsOwnContentFileAndNeverThroughALink) {
  const std::string secret = "bytes of some other file\n";
  const std::string outside = scratch_.Sub("outside", true) + "/secret";
  WriteWhole(outside, secret);
  WriteWhole(At("sync/a.txt"), "linked");
  WriteWhole(At("sync/b.txt"), "longer");
  std::vector<std::string> a = Lines(Out("ls -1 \"$H/sync/a.txt\""));
  std::vector<std::string> b = Lines(Out("ls -1 \"$H/sync/b.txt\""));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);

  // a.txt's content file becomes a link to a file outside the store.
  std::string linked = ContentPath(server_.finish_dir(), Sha1Of("linked"));
  ASSERT_EQ(::unlink(linked.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  std::string err;
  EXPECT_NE(Sh("cat \"$H/sync/a.txt/" + a[1] + "\"", nullptr, &err), 0);
  EXPECT_EQ(err.find("bytes of"), std::string::npos);

  // b.txt's content file grew, c.txt's was cut short: neither is shown as
  // the version (no byte past the version's size, no version cut short);
  // reading fails with EIO.
  WriteWhole(At("sync/c.txt"), "cut short");
  std::vector<std::string> c = Lines(Out("ls -1 \"$H/sync/c.txt\""));
  ASSERT_EQ(c.size(), 2u);
  std::string grown = ContentPath(server_.finish_dir(), Sha1Of("longer"));
  ASSERT_EQ(::chmod(grown.c_str(), 0644), 0);
  { std::ofstream(grown, std::ios::app) << "tail"; }
  ASSERT_EQ(::truncate(ContentPath(server_.finish_dir(), Sha1Of("cut short")).c_str(), 3), 0);
  for (const std::string& version : {"sync/b.txt/" + b[1], "sync/c.txt/" + c[1]}) {
    std::string out;
    EXPECT_NE(Sh("cat \"$H/" + version + "\"", &out, &err), 0) << version;
    EXPECT_NE(err.find("Input/output error"), std::string::npos) << version << ": " << err;
    EXPECT_EQ(out, "") << version;
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, History, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbora_test
