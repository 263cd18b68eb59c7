// The real uploader against the real version server: trees with the usual
// and the awkward entries, the two kinds of top directory, failed logins,
// a missing finish directory and the command-line refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "mybase/sha1.h"
#include "tests/paxload/store_view.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/power_loss_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"
#ifdef PAXLOAD_TEST_WITH_DRIVE
#include "platform/textcodec.h"
#include "protocol/reconnect.h"
#include "svr_src/content_store.h"
#endif

namespace {

using nimbora_test::ReadFileBytes;
using nimbora_test::WriteFileBytes;
using paxload_test::StoredDir;
using paxload_test::StoredFile;

constexpr const char* kAccount = "alice";
constexpr const char* kPassword = "alice-pass-1";
constexpr int kRunTimeoutMs = 120000;

std::string Digest(const std::string& bytes) {
  uint8_t digest[kSha1DigestSize];
  HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest);
  return std::string(reinterpret_cast<const char*>(digest), kSha1DigestSize);
}

// Where the drive reads the content of a digest from.
std::string ContentFile(const std::string& finishDir, const std::string& digest) {
#ifdef PAXLOAD_TEST_WITH_DRIVE
  return finishDir + WideToUtf8String(ContentRelativePath(reinterpret_cast<const uint8_t*>(digest.data())).c_str());
#else
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return finishDir + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4, 2) + "/" + hex;
#endif
}

// Every regular file below dir, relative paths.
void ListFiles(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  std::vector<std::string> names;
  std::string command = "ls -A '" + dir + "' 2>/dev/null";
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[4096];
    while (fgets(line, sizeof line, p)) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      // The store's marker of its finish directory holds no content.
      if (prefix.empty() && name == ".nimbora-finish") continue;
      names.push_back(name);
    }
    pclose(p);
  }
  for (const auto& name : names) {
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, prefix + name + "/", out);
    } else {
      out->insert(prefix + name);
    }
  }
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

class PaxloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.AddAccount(kAccount, kPassword));
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    input_ = work_.Sub("input", true);
  }

  RunResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string out = work_.Sub("run" + std::to_string(runs_) + ".out");
    const std::string err = work_.Sub("run" + std::to_string(runs_) + ".err");
    ++runs_;
    RunResult r;
    r.code = nimbora_test::RunProgram(PAXLOAD_PATH, args, env, "", out, err, kRunTimeoutMs);
    r.out = ReadFileBytes(out);
    r.err = ReadFileBytes(err);
    return r;
  }

  // The usual command line for input (as given), with target and finish
  // directory, for the server at `servers` (one address or a list).
  std::vector<std::string> Args(const std::string& input, const std::string& target,
                                const std::string& servers = "127.0.0.1") {
    return {"/i", input, "/r", target, "/f", server_.finish_dir(), "/s", servers, "/p",
            std::to_string(server_.port()), "/u", kAccount, "/c", kPassword};
  }

  std::map<std::string, StoredDir> RootDirs() {
    paxload_test::StoreView view;
    std::map<std::string, StoredDir> dirs;
    EXPECT_TRUE(view.Open(server_.port(), kAccount, kPassword));
    EXPECT_TRUE(view.SubDirs(0, 0, &dirs));
    return dirs;
  }

  // Checks that the store holds exactly `expected` (relative path -> bytes)
  // and `expectedDirs` below top, each file with its size and digest and its
  // content readable where the drive looks for it.
  void ExpectStored(const StoredDir& top, const std::map<std::string, std::string>& expected,
                    const std::set<std::string>& expectedDirs) {
    paxload_test::StoreView view;
    ASSERT_TRUE(view.Open(server_.port(), kAccount, kPassword));
    std::map<std::string, StoredFile> files;
    std::set<std::string> dirs;
    ASSERT_TRUE(view.Walk(top, &files, &dirs));
    EXPECT_EQ(dirs, expectedDirs);
    std::set<std::string> names, expectedNames;
    for (const auto& [name, file] : files) names.insert(name);
    for (const auto& [name, bytes] : expected) expectedNames.insert(name);
    EXPECT_EQ(names, expectedNames);
    for (const auto& [name, bytes] : expected) {
      auto it = files.find(name);
      if (it == files.end()) continue;
      EXPECT_EQ(it->second.size, static_cast<int64_t>(bytes.size())) << name;
      EXPECT_EQ(it->second.hash, Digest(bytes)) << name;
      const std::string content = ContentFile(server_.finish_dir(), it->second.hash);
      struct stat st;
      ASSERT_EQ(stat(content.c_str(), &st), 0) << name << " has no content file " << content;
      EXPECT_EQ(ReadFileBytes(content), bytes) << name;
    }
  }

  // The files the store holds below the uploaded top directory "input", by
  // relative path.
  std::map<std::string, StoredFile> StoredBelowInput() {
    paxload_test::StoreView view;
    std::map<std::string, StoredFile> files;
    std::set<std::string> dirs;
    EXPECT_TRUE(view.Open(server_.port(), kAccount, kPassword));
    EXPECT_TRUE(view.Walk(RootDirs().at("input"), &files, &dirs));
    return files;
  }

  void Write(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(input_ + "/" + relative, bytes)) << relative;
  }
  void MakeDir(const std::string& relative) { ASSERT_TRUE(nimbora_test::MakeDirs(input_ + "/" + relative)); }

  // An input of 40 directories of 100 small files each; relative path ->
  // bytes.
  std::map<std::string, std::string> MakeManyFiles() {
    std::map<std::string, std::string> local;
    for (const std::string& dir : ManyFilesDirs()) {
      MakeDir(dir);
      for (int f = 0; f < 100; ++f) {
        const std::string name = dir + "/f" + std::to_string(f) + ".txt";
        const std::string bytes = "content of " + name + std::string(static_cast<size_t>(f * 7), 'x');
        Write(name, bytes);
        local[name] = bytes;
      }
    }
    return local;
  }
  static std::set<std::string> ManyFilesDirs() {
    std::set<std::string> dirs;
    for (int d = 0; d < 40; ++d) dirs.insert("dir" + std::to_string(d));
    return dirs;
  }

  // Starts paxload with args and a trace to `trace`, without waiting; its
  // output goes to upload.out and upload.err. Its pid, or -1.
  pid_t StartUpload(std::vector<std::string> args, const std::string& trace) {
    args.insert(args.end(), {"/d", trace});
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return nimbora_test::SpawnProgram(PAXLOAD_PATH, args, env, work_.Sub("upload.out"), work_.Sub("upload.err"));
  }

  // Waits (bounded) until the upload is well under way: a few hundred
  // entries taken (the trace names each). False when it has ended.
  static bool WaitUntilUnderWay(pid_t pid, const std::string& trace) {
    for (int i = 0; i < 4000; ++i) {
      const std::string log = ReadFileBytes(trace);
      size_t taken = 0;
      for (size_t at = log.find("first='"); at != std::string::npos; at = log.find("first='", at + 1)) ++taken;
      if (taken >= 400) break;
      usleep(2000);
    }
    return !nimbora_test::WaitForExit(pid, 0).has_value();
  }

  nimbora_test::VServerProcess server_;
  nimbora_test::TempDir work_{"paxload-e2e"};
  std::string input_;
  int runs_ = 0;
};

TEST_F(PaxloadTest, TreeUploadsIntoANormalDirectoryWithEveryAwkwardEntry) {
  const std::string same(70000, 'S');
  std::map<std::string, std::string> expected = {
      {"a.txt", "hello"},
      {"empty.bin", ""},
      {".hidden", "a hidden file"},
      {"name with spaces.txt", "spaces"},
      {"ünïcødé 文件 🎉.txt", "unicode name"},
      {"pipe|is fine", "vertical bar"},
      {"sub/copy1.bin", same},
      {"sub/deeper/deepest/copy2.bin", same},
      {"sub/.hidden dir/inside", "inside a hidden directory"},
  };
  std::set<std::string> expectedDirs = {"sub", "sub/deeper", "sub/deeper/deepest", "sub/empty dir",
                                        "sub/.hidden dir"};
  MakeDir("sub/deeper/deepest");
  MakeDir("sub/empty dir");
  MakeDir("sub/.hidden dir");
  for (const auto& [name, bytes] : expected) Write(name, bytes);

  // Never in the store: forbidden characters, a child path past the limit,
  // links leading out of the tree, a pipe.
  Write("bad?name.txt", "forbidden");
  Write("colon:name", "forbidden");
  MakeDir("bad*dir");
  Write("bad*dir/inside.txt", "under a forbidden directory");
  const std::string outside = work_.Sub("outside", true);
  ASSERT_TRUE(WriteFileBytes(outside + "/secret.txt", "not chosen"));
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (input_ + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (input_ + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((input_ + "/pipe").c_str(), 0644), 0);

  // Below "long", directories deep enough that a child whose full path has
  // 4,095 characters (Linux's longest) is taken and one of 4,096 is skipped.
  std::string deep = "long";
  expectedDirs.insert(deep);
  while (4095 - (input_.size() + 1 + deep.size()) - 1 > 254) {
    deep += "/" + std::string(200, 'd');
    expectedDirs.insert(deep);
  }
  MakeDir(deep);
  const size_t room = 4095 - (input_.size() + 1 + deep.size()) - 1;
  const std::string fits(room, 'f');
  const std::string tooLong(room + 1, 'x');
  expected[deep + "/" + fits] = "just fits";
  Write(deep + "/" + fits, "just fits");
  {
    // Its full path is too long for open(): made relative to its directory.
    const int dir = ::open((input_ + "/" + deep).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const int file = ::openat(dir, tooLong.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0) << strerror(errno);
    ASSERT_EQ(::write(file, "one too many", 12), 12);
    ::close(file);
    ::close(dir);
  }

  const RunResult r = Run(Args(input_, "0,0"));
  EXPECT_EQ(r.code, 2) << "skipped entries make the run incomplete\n" << r.out << r.err;
  EXPECT_NE(r.err.find("Symbolic link '" + input_ + "/link-to-file' skipped!\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Symbolic link '" + input_ + "/link-to-dir' skipped!\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Special file '" + input_ + "/pipe' skipped!\n"), std::string::npos) << r.err;
  // Every entry left out is named, with the reason.
  for (const char* name : {"bad?name.txt", "colon:name", "bad*dir"}) {
    EXPECT_NE(r.err.find("'" + input_ + "/" + name +
                         "' not uploaded: the store cannot hold a name with any of \\ : * ? \" < >!\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("'" + input_ + "/" + deep + "/" + tooLong + "' not uploaded: its path is too long!\n"),
            std::string::npos)
      << r.err;

  const auto root = RootDirs();
  ASSERT_EQ(root.size(), 1u);
  ASSERT_EQ(root.count("input"), 1u);
  ExpectStored(root.at("input"), expected, expectedDirs);

  // One content file per distinct content, all in lower-case names.
  std::set<std::string> contents;
  ListFiles(server_.finish_dir(), "", &contents);
  std::set<std::string> distinct;
  for (const auto& [name, bytes] : expected) distinct.insert(bytes);
  EXPECT_EQ(contents.size(), distinct.size());
  for (const auto& c : contents) EXPECT_EQ(c.find_first_of("ABCDEF"), std::string::npos) << c;
}

// The store keeps one entry per name without regard to case. Two local names
// that differ only in case used to land on one entry (the second file became
// a version of the first, the second directory's files went into the first),
// and the run said it had uploaded everything.
TEST_F(PaxloadTest, NamesDifferingOnlyInCaseNeverShareAnEntry) {
  // Enough files around them that contents are prepared ahead.
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    Write(name, "file " + std::to_string(i));
    expected[name] = "file " + std::to_string(i);
  }
  const std::map<std::string, std::string> pairs[] = {
      {{"Notes.txt", "upper"}, {"notes.txt", "lower case"}},
      {{"Sub/a", "in Sub"}, {"sub/b", "in sub"}},
  };
  MakeDir("Sub");
  MakeDir("sub");
  for (const auto& pair : pairs) {
    for (const auto& [name, bytes] : pair) Write(name, bytes);
  }

  const RunResult r = Run(Args(input_, "0,0"));
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  // Exactly one of each pair is refused, by name; the other is stored whole.
  std::set<std::string> expectedDirs;
  for (const auto& pair : pairs) {
    int refused = 0;
    for (const auto& [name, bytes] : pair) {
      const std::string top = name.substr(0, name.find('/'));
      if (r.err.find("'" + input_ + "/" + top + "' skipped: another entry's name differs from it only in case!\n") !=
          std::string::npos) {
        ++refused;
        continue;
      }
      expected[name] = bytes;
      if (top != name) expectedDirs.insert(top);
    }
    EXPECT_EQ(refused, 1) << r.err;
  }
  const auto root = RootDirs();
  ASSERT_EQ(root.count("input"), 1u);
  ExpectStored(root.at("input"), expected, expectedDirs);
}

// A run that continues into the store (/k) keeps each stored name for the
// local entry spelled as the store spells it, wherever the listing puts
// another spelling: a local file or directory added beside a stored one under
// another case is refused, and the stored entries keep their own bytes and
// files. Both spellings are tried as the stored one, so that the added one
// comes first in the listing in one of them.
TEST_F(PaxloadTest, AContinuedRunKeepsEachStoredNameForItsOwnSpelling) {
  const std::string stored_spellings[] = {"Notes.txt", "notes.txt"};
  std::map<std::string, std::string> expected;
  std::set<std::string> expectedDirs;
  for (int i = 0; i < 2; ++i) {
    const std::string dir = i == 0 ? "one" : "two";
    const std::string sub = i == 0 ? "Sub" : "sub";
    MakeDir(dir);
    MakeDir(dir + "/" + sub);
    Write(dir + "/" + stored_spellings[i], "stored first");
    Write(dir + "/" + sub + "/a", "in the stored directory");
    expected[dir + "/" + stored_spellings[i]] = "stored first";
    expected[dir + "/" + sub + "/a"] = "in the stored directory";
    expectedDirs.insert(dir);
    expectedDirs.insert(dir + "/" + sub);
  }
  RunResult r = Run(Args(input_, "0,0"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  std::vector<std::string> added;
  for (int i = 0; i < 2; ++i) {
    const std::string dir = i == 0 ? "one" : "two";
    const std::string other_sub = i == 0 ? "sub" : "Sub";
    Write(dir + "/" + stored_spellings[1 - i], "added later, longer");
    MakeDir(dir + "/" + other_sub);
    Write(dir + "/" + other_sub + "/b", "in the added directory");
    added.push_back(dir + "/" + stored_spellings[1 - i]);
    added.push_back(dir + "/" + other_sub);
  }
  std::vector<std::string> args = Args(input_, "0,0");
  args.insert(args.end(), {"/k", "quick"});
  r = Run(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  for (const std::string& name : added) {
    EXPECT_NE(r.err.find("'" + input_ + "/" + name + "' skipped: another entry's name differs from it only in case!\n"),
              std::string::npos)
        << name << "\n" << r.err;
  }
  ExpectStored(RootDirs().at("input"), expected, expectedDirs);
}

// A content file damaged in the store (cut short or grown) refuses every
// registration of its bytes. Uploading those bytes again replaces it, both
// when the copy is made from a file and from memory (small files).
TEST_F(PaxloadTest, AnUploadOfTheSameBytesReplacesADamagedContentFile) {
  const std::map<std::string, std::string> files = {
      {"large-cut", std::string(2100000, 'c')}, {"large-grown", std::string(2100000, 'g')},
      {"small-cut", "a small file"}, {"small-grown", "another small file"}};
  for (const auto& [name, bytes] : files) Write(name, bytes);
  RunResult r = Run(Args(input_, "0,0"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& [name, bytes] : files) {
    const std::string content = ContentFile(server_.finish_dir(), Digest(bytes));
    const off_t damaged = name.find("cut") != std::string::npos ? 3 : static_cast<off_t>(bytes.size()) + 5;
    ASSERT_EQ(::truncate(content.c_str(), damaged), 0) << content;
  }

  // The same tree under another top name: every file's bytes placed again.
  const std::string again = work_.Sub("again", true);
  for (const auto& [name, bytes] : files) ASSERT_TRUE(WriteFileBytes(again + "/" + name, bytes));
  r = Run(Args(again, "0,0"));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(nimbora_test::ReadFileBytes(ContentFile(server_.finish_dir(), Digest(bytes))), bytes) << name;
  }
  ExpectStored(RootDirs().at("again"), files, {});
}

// A content name that holds no content file (here a link to nothing; for a
// moment, a name the content sweep is removing) is found in place, and the
// server refuses the registration for want of its content: the bytes are
// copied for that name again and registered at the end of the run, both for
// a file copied from memory and for one copied from the file.
TEST_F(PaxloadTest, BytesWhoseContentNameHoldsNoContentFileAreCopiedAgain) {
  const std::map<std::string, std::string> files = {{"large", std::string(2100000, 'l')}, {"small", "small"}};
  for (const auto& [name, bytes] : files) {
    Write(name, bytes);
    const std::string content = ContentFile(server_.finish_dir(), Digest(bytes));
    ASSERT_TRUE(nimbora_test::MakeDirs(content.substr(0, content.rfind('/'))));
    ASSERT_EQ(::symlink("gone", content.c_str()), 0) << content;
  }
  const RunResult r = Run(Args(input_, "0,0"));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& [name, bytes] : files) {
    struct stat st {};
    const std::string content = ContentFile(server_.finish_dir(), Digest(bytes));
    EXPECT_TRUE(::lstat(content.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(nimbora_test::ReadFileBytes(content), bytes) << name;
  }
  ExpectStored(RootDirs().at("input"), files, {});
}

// Files written through a shared mapping while they are uploaded: such
// stores change neither the size nor the change time, so only the bytes
// themselves tell that the copy is not what was hashed. Every content file
// the run leaves holds the bytes its name is the digest of, and every mapped
// file is either reported as changed while it was read or registered with a
// digest whose content file holds it. The large files are hashed where they
// lie and copied in a second read; the small one is read whole once.
TEST_F(PaxloadTest, FilesWrittenThroughASharedMappingAreNeverStoredUnderAnotherDigest) {
  const std::vector<std::pair<std::string, size_t>> mapped = {
      {"mapped0.bin", 2u << 20}, {"mapped1.bin", 3u << 20}, {"mapped2.bin", (2u << 20) + 4097}, {"small.bin", 600000}};
  std::mt19937_64 random(23);
  for (const auto& [name, size] : mapped) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    Write(name, bytes);
  }
  Write("still.txt", "a file nobody writes");
  struct Mapping {
    char* bytes;
    size_t size;
  };
  std::vector<Mapping> maps;
  for (const auto& [name, size] : mapped) {
    const int fd = ::open((input_ + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(at, MAP_FAILED) << name;
    maps.push_back(Mapping{static_cast<char*>(at), size});
    // Every page written once now: later stores fault no more, and so leave
    // the change time as the listing will see it.
    for (size_t page = 0; page < size; page += 4096) maps.back().bytes[page] ^= 1;
  }
  usleep(200000);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::mt19937_64 own(29);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writing && std::chrono::steady_clock::now() < deadline) {
      for (const Mapping& map : maps) {
        char run[64];
        for (char& c : run) c = static_cast<char>(own());
        std::memcpy(map.bytes + own() % (map.size - sizeof run), run, sizeof run);
      }
    }
  });
  const RunResult r = Run(Args(input_, "0,0"));
  writing = false;
  writer.join();
  for (const Mapping& map : maps) ::munmap(map.bytes, map.size);
  ASSERT_TRUE(r.code == 0 || r.code == 2) << r.code << r.out << r.err;

  // Every file below the finish directory is a content file named by the
  // digest of its bytes; no private copy is left.
  std::set<std::string> stored;
  ListFiles(server_.finish_dir(), "", &stored);
  EXPECT_FALSE(stored.empty());
  for (const std::string& relative : stored) {
    const std::string digest = Digest(ReadFileBytes(server_.finish_dir() + "/" + relative));
    EXPECT_EQ(ContentFile(server_.finish_dir(), digest), server_.finish_dir() + "/" + relative)
        << relative << " does not hold the bytes of its name";
  }

  const std::map<std::string, StoredFile> files = StoredBelowInput();
  ASSERT_EQ(files.count("still.txt"), 1u) << r.err;
  size_t reported = 0;
  for (const auto& [name, size] : mapped) {
    const bool notUploaded =
        r.err.find(name + "' not uploaded: it changed while it was read") != std::string::npos;
    const auto found = files.find(name);
    EXPECT_NE(notUploaded, found != files.end()) << name << ": reported and stored, or neither\n" << r.err;
    if (notUploaded) ++reported;
    if (found == files.end()) continue;
    EXPECT_EQ(found->second.size, static_cast<int64_t>(size)) << name;
    const std::string content = ReadFileBytes(ContentFile(server_.finish_dir(), found->second.hash));
    EXPECT_EQ(content.size(), size) << name << " is registered without its content";
    EXPECT_TRUE(Digest(content) == found->second.hash) << name << " is registered with bytes of another digest";
  }
  EXPECT_EQ(r.code == 2, reported > 0) << r.err;
}

// Local names with controls: the server refuses to store them, and
// paxload's messages show them escaped, so a name can neither break a line
// nor send the terminal an escape sequence.
TEST_F(PaxloadTest, NamesWithControlsAreNotStoredAndShowEscaped) {
  Write("plain.txt", "plain");
  Write("line\nbreak.txt", "controls");
  Write("x\xe2\x80\xaegnp.exe", "an override");
  const std::string outside = work_.Sub("outside", true);
  ASSERT_TRUE(WriteFileBytes(outside + "/t.txt", "target"));
  ASSERT_EQ(symlink((outside + "/t.txt").c_str(), (input_ + "/link\x1b[2J\r").c_str()), 0);

  const RunResult r = Run(Args(input_, "0,0"));
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Symbolic link '" + input_ + "/link%1B[2J%0D' skipped!\n"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find_first_of("\x1b\r"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("\xe2\x80\xae"), std::string::npos);

  const auto root = RootDirs();
  ASSERT_EQ(root.count("input"), 1u);
  ExpectStored(root.at("input"), {{"plain.txt", "plain"}}, {});
}

// Empty files everywhere: every preparing thread's first file may be an
// empty one, hashed from a buffer that never held a byte. Several runs, since
// which thread takes which file varies.
TEST_F(PaxloadTest, TreesOfEmptyFilesUpload) {
  for (int run = 0; run < 3; ++run) {
    const std::string tree = work_.Sub("empties" + std::to_string(run), true);
    std::map<std::string, std::string> expected;
    std::set<std::string> expectedDirs = {"hollow"};
    ASSERT_TRUE(nimbora_test::MakeDirs(tree + "/hollow"));
    for (int d = 0; d < 4; ++d) {
      const std::string dir = "d" + std::to_string(d);
      expectedDirs.insert(dir);
      for (int f = 0; f < 60; ++f) {
        const std::string name = dir + "/e" + std::to_string(f);
        ASSERT_TRUE(nimbora_test::MakeDirs(tree + "/" + dir));
        ASSERT_TRUE(WriteFileBytes(tree + "/" + name, ""));
        expected[name] = "";
      }
    }
    ASSERT_TRUE(WriteFileBytes(tree + "/top-empty", ""));
    expected["top-empty"] = "";
    const RunResult r = Run(Args(tree, "0,0"));
    ASSERT_EQ(r.code, 0) << "run " << run << "\n" << r.out << r.err;
    ExpectStored(RootDirs().at("empties" + std::to_string(run)), expected, expectedDirs);
  }
}

// The server is killed (SIGKILL) in the middle of an upload and started again
// on the same port after `away`: the uploader settles what was under way,
// sends again what the kill lost, and ends with every file stored with its
// bytes. A short outage is waited for. A longer one than the requests wait
// fails the registrations and directory creations of that time, and those
// are made at the end of the run, with every file below the directories.
class PaxloadThroughAnOutage : public PaxloadTest, public ::testing::WithParamInterface<int> {};

TEST_P(PaxloadThroughAnOutage, EveryFileIsStoredOnceTheServerIsBack) {
  const std::chrono::milliseconds away(GetParam());
  const std::map<std::string, std::string> local = MakeManyFiles();
  const std::string trace = work_.Sub("kill-trace.log");
  const pid_t pid = StartUpload(Args(input_, "0,0"), trace);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntilUnderWay(pid, trace)) << "the upload ended before the kill";
  server_.Kill();
  usleep(static_cast<useconds_t>(away.count() * 1000));
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  const std::optional<int> code = nimbora_test::WaitForExit(pid, kRunTimeoutMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << ReadFileBytes(work_.Sub("upload.out")) << ReadFileBytes(work_.Sub("upload.err"));
  const std::string log = ReadFileBytes(trace);
  EXPECT_NE(log.find("Connection reopened and logged in again"), std::string::npos);
  if (away > kOutageWait) {
    EXPECT_NE(ReadFileBytes(work_.Sub("upload.out")).find("PKG_CREATE_DIRECTORY Send Request Fail!"), std::string::npos)
        << "no directory creation failed in the outage: it proves nothing";
  }

  const std::map<std::string, StoredFile> files = StoredBelowInput();
  EXPECT_EQ(files.size(), local.size());
  for (const auto& [name, stored] : files) {
    ASSERT_EQ(local.count(name), 1u) << name;
    EXPECT_EQ(stored.hash, Digest(local.at(name))) << name;
    EXPECT_EQ(ReadFileBytes(ContentFile(server_.finish_dir(), stored.hash)), local.at(name))
        << name << " is registered without its content";
  }
}

INSTANTIATE_TEST_SUITE_P(Away, PaxloadThroughAnOutage,
                         ::testing::Values(300, static_cast<int>(std::chrono::milliseconds(kOutageWait).count()) + 4000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "ms" + std::to_string(info.param);
                         });

// Two servers of one PostgreSQL store, 127.0.0.1 and 127.0.0.2 on one port,
// sharing the finish directory; the uploader is given both.
class PaxloadOnTwoServers : public PaxloadTest {
 protected:
  void SetUp() override {
    std::string error;
    nimbora_test::PostgresCluster* cluster = nimbora_test::SharedPostgresCluster(&error);
    if (!cluster) {
      if (nimbora_test::PostgresMustWork()) FAIL() << error;
      GTEST_SKIP() << "no PostgreSQL cluster: " << error;
    }
    const std::string url = cluster->CreateDatabase(&error);
    ASSERT_FALSE(url.empty()) << error;
    for (nimbora_test::VServerProcess* server : {&server_, &second_}) {
      server->SetDatabase(url);
      server->SetExtraArgs({"--gc-interval", "0"});
    }
    PaxloadTest::SetUp();
    if (HasFatalFailure()) return;
    second_.SetFinishDir(server_.finish_dir());
    second_.SetListenAddress("127.0.0.2");
    second_.SetPort(server_.port());
    ASSERT_TRUE(second_.Start(&error)) << error << second_.Log();
  }

  nimbora_test::VServerProcess second_;
};

// The server the uploader talks to is killed for good in the middle of an
// upload: the uploader goes on with the other one and the run ends. A lost
// server fails only the request under way: at most one directory's files
// are missing, and then the run says so; every file the store holds has its
// content.
TEST_F(PaxloadOnTwoServers, ServerKilledUnderARunningUploadTheOtherTakesOver) {
  const std::map<std::string, std::string> local = MakeManyFiles();
  const std::vector<std::string> args = Args(input_, "0,0", "127.0.0.1,127.0.0.2");
  const std::string trace = work_.Sub("failover-trace.log");
  const pid_t pid = StartUpload(args, trace);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntilUnderWay(pid, trace)) << "the upload ended before the kill";
  server_.Kill();
  const std::optional<int> code = nimbora_test::WaitForExit(pid, kRunTimeoutMs);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(ReadFileBytes(trace).find("Connection reopened and logged in again"), std::string::npos);

  // Read back through the first server's address again: the store is the
  // database, whichever server shows it.
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  const std::map<std::string, StoredFile> files = StoredBelowInput();
  for (const auto& [name, stored] : files) {
    ASSERT_EQ(local.count(name), 1u) << name;
    EXPECT_EQ(stored.hash, Digest(local.at(name))) << name;
    EXPECT_EQ(ReadFileBytes(ContentFile(server_.finish_dir(), stored.hash)), local.at(name))
        << name << " is registered without its content";
  }
  EXPECT_GE(files.size(), local.size() - 100) << "more than the request under way failed";
  if (files.size() < local.size()) {
    EXPECT_EQ(*code, 2) << "files are missing; the run must say so";
  } else {
    EXPECT_TRUE(*code == 0 || *code == 2) << *code;
  }
}

// The finish directory on a small file system of its own, whose device
// state after the upload is read back as a power loss would leave it
// (tests/support/power_loss_disk.h). Skips without a loop device outside
// CI; fails in CI.
class PaxloadOnADiskThatLosesPower : public PaxloadTest {
 protected:
  void SetUp() override {
    std::string error;
    if (!disk_.Mount(&error)) {
      if (nimbora_test::PowerLossDiskMustWork()) FAIL() << error;
      GTEST_SKIP() << error;
    }
    ASSERT_TRUE(nimbora_test::MakeDirs(disk_.dir() + "/finish"));
    server_.SetFinishDir(disk_.dir() + "/finish");
    PaxloadTest::SetUp();
  }

  nimbora_test::PowerLossDisk disk_;
};

// Every file the store registered has its whole content on the device once
// the upload has ended: no registration outlives the content it names.
TEST_F(PaxloadOnADiskThatLosesPower, EveryRegisteredFileKeepsItsContent) {
  std::map<std::string, std::string> local;
  for (int d = 0; d < 4; ++d) {
    MakeDir("d" + std::to_string(d));
    for (int f = 0; f < 25; ++f) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
      std::string bytes = name + ":";
      for (int i = 0; i < (d * 25 + f) * 997 % 90000; ++i) bytes += static_cast<char>('a' + (i * 31 + f) % 26);
      Write(name, bytes);
      local[name] = bytes;
    }
  }
  const RunResult r = Run(Args(input_, "0,0"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  std::string error;
  ASSERT_TRUE(disk_.MountAfterPowerLoss(&error)) << error;
  const std::map<std::string, StoredFile> files = StoredBelowInput();
  EXPECT_EQ(files.size(), local.size());
  for (const auto& [name, stored] : files) {
    ASSERT_EQ(local.count(name), 1u) << name;
    EXPECT_EQ(ReadFileBytes(ContentFile(disk_.after_loss_dir() + "/finish", stored.hash)), local.at(name))
        << name << " is registered, and its content did not outlive the power loss";
  }
}

// The files below the finish directory whose names are 40 hexadecimal
// digits, and whether each one is where the digest of its bytes puts it.
std::map<std::string, bool> ContentFilesBelow(const std::string& finishDir) {
  std::set<std::string> files;
  ListFiles(finishDir, "", &files);
  std::map<std::string, bool> contents;
  for (const std::string& relative : files) {
    const std::string name = relative.substr(relative.rfind('/') + 1);
    if (name.size() != 40 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    const std::string path = finishDir + "/" + relative;
    contents[relative] = ContentFile(finishDir, Digest(ReadFileBytes(path))) == path;
  }
  return contents;
}

// Power lost in the middle of an upload, while another program on the same
// file system keeps flushing its own file (each flush carries the journal's
// pending names to the device): every content name the device holds has
// its whole bytes. A name without them would be taken as the content by
// every later upload of those bytes.
TEST_F(PaxloadOnADiskThatLosesPower, NoContentNameReachesTheDeviceBeforeItsBytes) {
  for (int d = 0; d < 30; ++d) {
    MakeDir("d" + std::to_string(d));
    for (int f = 0; f < 40; ++f) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
      Write(name, name + std::string(static_cast<size_t>((d * 40 + f) * 53 % 20000), 'z'));
    }
  }
  std::atomic<bool> flushing{true};
  std::thread flusher([&] {
    const int fd = ::open((disk_.dir() + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; flushing && i < 20000; ++i) {
      (void)!::pwrite(fd, "x", 1, i % 4096);
      ::fsync(fd);
      usleep(1000);
    }
    ::close(fd);
  });
  const std::string trace = work_.Sub("power-trace.log");
  const pid_t pid = StartUpload(Args(input_, "0,0"), trace);
  ASSERT_GT(pid, 0);
  const bool underWay = WaitUntilUnderWay(pid, trace);
  // Everything stands still while the device's state is copied.
  ::kill(pid, SIGSTOP);
  flushing = false;
  flusher.join();
  usleep(200000);
  std::string error;
  const bool copied = disk_.MountAfterPowerLoss(&error);
  ::kill(pid, SIGCONT);
  const std::optional<int> code = nimbora_test::WaitForExit(pid, kRunTimeoutMs);
  ASSERT_TRUE(underWay) << "the upload ended before the power loss";
  ASSERT_TRUE(copied) << error;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  const std::map<std::string, bool> contents = ContentFilesBelow(disk_.after_loss_dir() + "/finish");
  EXPECT_FALSE(contents.empty()) << "no content reached the device before the power loss";
  for (const auto& [relative, whole] : contents) EXPECT_TRUE(whole) << relative << " is named without its bytes";
}

TEST_F(PaxloadTest, MinusOneMakesAOneWayRootAndZeroANormalDirectory) {
  Write("photo.jpg", "jpeg bytes");
  MakeDir("album");
  Write("album/inner.jpg", "more jpeg bytes");
  const std::string trace = work_.Sub("trace.log");
  // A final separator still names the directory itself.
  std::vector<std::string> args = Args(input_ + "/", "-1,-1");
  args.insert(args.end(), {"/d", trace});
  const RunResult oneway = Run(args);
  EXPECT_EQ(oneway.code, 0) << oneway.out << oneway.err;

  const std::string second = work_.Sub("second", true);
  ASSERT_TRUE(WriteFileBytes(second + "/only.txt", "only"));
  const RunResult normal = Run(Args(second, "0,0"));
  EXPECT_EQ(normal.code, 0) << normal.out << normal.err;

  const auto root = RootDirs();
  ASSERT_EQ(root.count("input"), 1u);
  ASSERT_EQ(root.count("second"), 1u);
  EXPECT_NE(root.at("input").specialType & 2, 0) << "a one-way root";
  EXPECT_EQ(root.at("second").specialType & 2, 0) << "a normal directory";
  ExpectStored(root.at("input"), {{"photo.jpg", "jpeg bytes"}, {"album/inner.jpg", "more jpeg bytes"}}, {"album"});
  ExpectStored(root.at("second"), {{"only.txt", "only"}}, {});

  // The trace names every entry it takes, in the debug file with CRLF ends.
  const std::string log = ReadFileBytes(trace);
  EXPECT_NE(log.find("In func 'upload_all', line 114: first='" + input_ + "/album/inner.jpg'\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("In func 'upload_all', line 114: first='" + input_ + "/photo.jpg'\r\n"), std::string::npos)
      << log;
  EXPECT_EQ(normal.err, "") << "no trace without /d";
}

// Runs paxload with standard error on a new pseudo-terminal (standard
// output to a file); what the terminal was shown, and the exit code.
RunResult RunOnATerminal(const std::vector<std::string>& args, const std::string& outFile) {
  RunResult r;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv = {const_cast<char*>(PAXLOAD_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, slave);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, PAXLOAD_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (spawned != 0) {
    ::close(master);
    return r;
  }
  // The terminal is read as the run goes (a full one would stop it); it
  // ends when the program's side is closed.
  char buffer[4096];
  for (int waited = 0; waited < kRunTimeoutMs / 100; ++waited) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) continue;
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    r.err.append(buffer, static_cast<size_t>(got));
  }
  ::close(master);
  const std::optional<int> code = nimbora_test::WaitForExit(pid, kRunTimeoutMs);
  r.code = code.value_or(-1);
  r.out = ReadFileBytes(outFile);
  return r;
}

// On a terminal a run shows one progress line on standard error, redrawn in
// place and cleared at the end, and its messages are never drawn over; in a
// pipe standard error holds the messages alone, as before.
TEST_F(PaxloadTest, ProgressLineOnlyOnATerminal) {
  for (const std::string& tree : {input_, work_.Sub("tty", true)}) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteFileBytes(tree + "/f" + std::to_string(i), std::string(1000 + i, 'p')));
    ASSERT_EQ(symlink("/etc/hostname", (tree + "/link").c_str()), 0);
  }
  const RunResult piped = Run(Args(input_, "0,0"));
  EXPECT_EQ(piped.code, 2) << piped.err;
  EXPECT_EQ(piped.err, "Symbolic link '" + input_ + "/link' skipped!\n");

  const std::string tty = work_.Sub("tty");
  const RunResult shown = RunOnATerminal(Args(tty, "0,0"), work_.Sub("tty.out"));
  EXPECT_EQ(shown.code, 2) << shown.err;
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_NE(shown.err.find(" files, "), std::string::npos) << shown.err;
  // The terminal turns each line end into CR LF. The message is never drawn
  // over the progress line: it starts the output or a line, or follows the
  // clearing of the line (which the drawing thread may not have drawn yet).
  const size_t message = shown.err.find("Symbolic link '" + tty + "/link' skipped!\r\n");
  ASSERT_NE(message, std::string::npos) << shown.err;
  const std::string before = shown.err.substr(0, message);
  EXPECT_TRUE(before.empty() || before.back() == '\n' ||
              (before.size() >= 4 && before.compare(before.size() - 4, 4, "\r\x1b[K") == 0))
      << shown.err;
  // Every drawing of the line is cleared again (before a message, at the end).
  EXPECT_NE(shown.err.find("\r\x1b[K", shown.err.rfind(" files, ")), std::string::npos)
      << "the line is left on the terminal";
  ExpectStored(RootDirs().at("tty"), [] {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i) files["f" + std::to_string(i)] = std::string(1000 + i, 'p');
    return files;
  }(), {});
}

// Seconds since 1970 of a local file's modification time, as paxload sends it.
double LocalTime(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// /k continues into an existing top directory and registers only what
// changed: quick by size and time, digest by content (a time-only change
// then changes only the stored time). Without /k an existing top is refused.
TEST_F(PaxloadTest, KeepContinuesIntoTheTopAndRegistersOnlyChanges) {
  MakeDir("sub");
  Write("same.txt", "unchanged");
  Write("edited.txt", "old bytes");
  Write("touched.txt", "same bytes, new time");
  Write("sub/deep.txt", "deep");
  ASSERT_EQ(Run(Args(input_, "0,0")).code, 0);
  std::vector<std::string> keepQuick = Args(input_, "0,0");
  keepQuick.insert(keepQuick.end(), {"/k", "quick"});

  const RunResult refused = Run(Args(input_, "0,0"));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Create normal dir for '" + input_ + "' failure!\n");

  const RunResult nothing = Run(keepQuick);
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out.find("NOT_ OK"), std::string::npos) << "an existing top is found, not made again:\n"
                                                            << nothing.out;
  std::map<std::string, StoredFile> files = StoredBelowInput();
  for (const auto& [name, file] : files) {
    EXPECT_EQ(file.version, 1) << name << ": an unchanged file was registered again";
    EXPECT_EQ(file.time, LocalTime(input_ + "/" + name)) << name << ": the local time is kept";
  }

  Write("edited.txt", "new bytes");  // same size, new time
  const timespec february[2] = {{1612310400, 0}, {1612310400, 0}};  // 2021-02-03 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, (input_ + "/touched.txt").c_str(), february, 0), 0);
  Write("sub/added.txt", "added");
  // Same size and time, other bytes: only a digest sees it.
  struct stat before{};
  ASSERT_EQ(stat((input_ + "/same.txt").c_str(), &before), 0);
  Write("same.txt", "UNCHANGED");
  const timespec kept[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (input_ + "/same.txt").c_str(), kept, 0), 0);
  const RunResult quick = Run(keepQuick);
  EXPECT_EQ(quick.code, 0) << quick.err;
  files = StoredBelowInput();
  EXPECT_EQ(files.at("edited.txt").version, 2);
  EXPECT_EQ(files.at("touched.txt").version, 1) << "same bytes: only the time changes";
  EXPECT_EQ(files.at("touched.txt").time, LocalTime(input_ + "/touched.txt"));
  EXPECT_EQ(files.at("sub/added.txt").version, 1);
  EXPECT_EQ(files.at("same.txt").version, 1) << "quick trusts size and time";

  std::vector<std::string> keepDigest = Args(input_, "0,0");
  keepDigest.insert(keepDigest.end(), {"/k", "digest"});
  const RunResult digest = Run(keepDigest);
  EXPECT_EQ(digest.code, 0) << digest.err;
  files = StoredBelowInput();
  EXPECT_EQ(files.at("same.txt").version, 2) << "digest sees the new bytes";
  EXPECT_EQ(files.at("edited.txt").version, 2);
  std::map<std::string, std::string> expected = {{"same.txt", "UNCHANGED"}, {"edited.txt", "new bytes"},
                                                 {"touched.txt", "same bytes, new time"},
                                                 {"sub/deep.txt", "deep"}, {"sub/added.txt", "added"}};
  ExpectStored(RootDirs().at("input"), expected, {"sub"});

  const RunResult badMode = Run([&] {
    std::vector<std::string> args = Args(input_, "0,0");
    args.insert(args.end(), {"/k", "fast"});
    return args;
  }());
  EXPECT_EQ(badMode.code, 1);
  EXPECT_EQ(badMode.err.find("unknown keep mode: 'fast'"), 0u) << badMode.err;
}

// A /k run over many directories, whose listings are fetched ahead in
// groups: each directory is judged against its own listing. Every directory
// holds a file of the same name and a size of its own, so a listing taken
// for the wrong directory would send that file again.
TEST_F(PaxloadTest, KeepJudgesEachOfManyDirectoriesByItsOwnListing) {
  std::map<std::string, std::string> expected;
  std::set<std::string> expectedDirs;
  for (int i = 0; i < 70; ++i) {  // more than one group of listings
    const std::string dir = "d" + std::to_string(i);
    MakeDir(dir + "/inner");
    expectedDirs.insert(dir);
    expectedDirs.insert(dir + "/inner");
    expected[dir + "/f.txt"] = std::string(static_cast<size_t>(i + 1), 'a');
    expected[dir + "/inner/g.txt"] = std::string(static_cast<size_t>(100 - i), 'b');
  }
  for (const auto& [name, bytes] : expected) Write(name, bytes);
  ASSERT_EQ(Run(Args(input_, "0,0")).code, 0);
  std::vector<std::string> keepQuick = Args(input_, "0,0");
  keepQuick.insert(keepQuick.end(), {"/k", "quick"});

  // Changed in the second group and deep down, a directory gone locally (the
  // store keeps it as it was) and a new one.
  expected["d66/f.txt"] = "changed, longer";
  expected["d68/inner/g.txt"] = "changed too";
  expected["new/h.txt"] = "new";
  expectedDirs.insert("new");
  MakeDir("new");
  for (const char* name : {"d66/f.txt", "d68/inner/g.txt", "new/h.txt"}) Write(name, expected[name]);
  nimbora_test::RemoveTree(input_ + "/d2");
  const RunResult quick = Run(keepQuick);
  EXPECT_EQ(quick.code, 0) << quick.err;

  for (const auto& [name, file] : StoredBelowInput()) {
    const bool changed = name == "d66/f.txt" || name == "d68/inner/g.txt";
    EXPECT_EQ(file.version, changed ? 2 : 1) << name;
  }
  ExpectStored(RootDirs().at("input"), expected, expectedDirs);
}

TEST_F(PaxloadTest, AFileUnderAnExistingDirectoryTargetAndGroup) {
  Write("x.txt", "x");
  ASSERT_EQ(Run(Args(input_, "0,0")).code, 0);
  const StoredDir parent = RootDirs().at("input");

  const std::string nested = work_.Sub("nested", true);
  ASSERT_TRUE(WriteFileBytes(nested + "/y.txt", "y"));
  const RunResult r = Run(Args(nested, std::to_string(parent.dirId) + "," + std::to_string(parent.groupId)));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ExpectStored(parent, {{"x.txt", "x"}, {"nested/y.txt", "y"}}, {"nested"});
}

TEST_F(PaxloadTest, WrongPasswordCreatesNothing) {
  Write("a.txt", "a");
  std::vector<std::string> args = Args(input_, "0,0");
  args.back() = "not-the-password";
  const RunResult r = Run(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Auth Fail!"), std::string::npos) << r.out;
  EXPECT_TRUE(RootDirs().empty());
  std::set<std::string> contents;
  ListFiles(server_.finish_dir(), "", &contents);
  EXPECT_TRUE(contents.empty());
}

TEST_F(PaxloadTest, PasswordFromTheEnvironmentWhenNoneIsGiven) {
  Write("a.txt", "a");
  std::vector<std::string> args = Args(input_, "0,0");
  args.resize(args.size() - 2);  // no /c
  EXPECT_EQ(Run(args).code, 1) << "no password is built in";
  EXPECT_TRUE(RootDirs().empty());
  const RunResult r = Run(args, {std::string("NIMBORA_PASSWORD=") + kPassword});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ExpectStored(RootDirs().at("input"), {{"a.txt", "a"}}, {});
}

TEST_F(PaxloadTest, MissingFinishDirectoryRegistersNoFile) {
  Write("a.txt", "a");
  MakeDir("sub");
  Write("sub/b.txt", "b");
  const std::string missing = work_.Sub("no-finish");
  std::vector<std::string> args = Args(input_, "0,0");
  args[5] = missing;
  args.insert(args.end(), {"/d", work_.Sub("trace.log")});
  const RunResult r = Run(args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("line 72: cd fail: '" + missing + "/"), std::string::npos) << r.err;
  for (const char* name : {"a.txt", "sub/b.txt"}) {
    EXPECT_NE(r.err.find("'" + input_ + "/" + name + "' not uploaded: No such file or directory!\n"),
              std::string::npos)
        << r.err;
  }
  ExpectStored(RootDirs().at("input"), {}, {"sub"});
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the finish directory is never created";
}

TEST_F(PaxloadTest, MachineLoginIgnoresTheAccount) {
  const std::string registry = work_.Sub("registry");
  const std::string keyDir = registry + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft";
  ASSERT_TRUE(nimbora_test::MakeDirs(keyDir));
  const std::string uid = "machine-7";
  std::string utf16;
  for (char c : uid) utf16 += std::string{c, '\0'};
  utf16 += std::string(2, '\0');
  ASSERT_TRUE(WriteFileBytes(keyDir + "/NimboraUID", utf16));
  ASSERT_TRUE(server_.Stop());
  server_.SetMachineKey(nimbora_test::kTestMachineKey);
  ASSERT_TRUE(server_.AddMachine(uid, kAccount));
  ASSERT_TRUE(server_.Start());

  Write("m.txt", "machine upload");
  std::vector<std::string> args = Args(input_, "0,0");
  args[args.size() - 3] = "someone-else";
  args.back() = "*";
  const RunResult r = Run(args, {"NIMBORA_REGISTRY_ROOT=" + registry,
                                 std::string("NIMBORA_MACHINE_KEY=") + nimbora_test::kTestMachineKey});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ExpectStored(RootDirs().at("input"), {{"m.txt", "machine upload"}}, {});
}

TEST_F(PaxloadTest, CommandLineRefusalsNeverReachTheServer) {
  const std::string file = work_.Sub("plain.txt");
  ASSERT_TRUE(WriteFileBytes(file, "x"));
  const std::string usage =
      "paxload.exe\n"
      "  /i dir (ex. /i c:\\a)\n"
      "  /r root (ex. /r -1,-1)\n"
      "  /f FinishDirectory (ex. /f c:\\finish)\n"
      "  /t TempDirectory (ex. /t c:\\temp)\n"
      "  /s vs_ip (ex. /s 127.0.0.1)\n"
      "  /p vs_port (ex. /p 4660)\n"
      "  /u account (ex. /u " NIMBORA_DEFAULT_ACCOUNT ")\n"
      "  /c password (ex. /c 480975)\n";
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"/i"}, usage},
      {{"/i", input_, "/p"}, usage},
      {{"/vx"}, usage},
      {{"/v", "1"}, "unknown command: '/v'\n"},
      {{"/i", file, "/p", port}, "Path '" + file + "' invalid or not a dir or not exist!\n"},
      {{"/p", port, "/r", "7"}, "unknown target: '7', should be 'int,int' such as '1,1'\n"},
      {{"/p", port, "/r", "a,b"}, "unknown target: 'a,b', should be 'int,int' such as '1,1'\n"},
      {{"/p", port, "/i", input_, "/x", "1"}, "unknown command: '/x'\n"},
      {{"/p", port, "/s", std::string(32, '1')}, "Value for '/s' too long, at most 31 bytes!\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(RootDirs().empty());
}

TEST_F(PaxloadTest, VersionSwitchAlonePrintsTheBuildVersion) {
  for (const char* sw : {"/v", "-V", "--version"}) {
    const RunResult r = Run({sw});
    EXPECT_EQ(r.code, 0) << sw;
    EXPECT_EQ(r.out, std::string("paxload ") + NIMBORA_VERSION + "\n") << sw;
    EXPECT_EQ(r.err, "") << sw;
  }
}

}  // namespace
