// The write path of the mounted drive against a local directory: every
// pattern runs once in a local scratch directory and once on the real mount
// (the real `nimbora` against the real server on 127.0.0.1), and both must
// leave the same bytes. Shell patterns (redirects shared by child processes,
// appends from several processes, renames and truncates while open),
// descriptor patterns (dup, two writers, unlink while open) and a random
// operation exerciser with fixed seeds. After each test the drive is stopped:
// no temporary file is left, every content file's bytes hash to its name, and
// a fresh mount reads back what the first one wrote.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount/drive_mount.h"
#include "tests/mount/random_operations.h"
#include "tests/support/content_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace nimbora_test {
namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

// Every file and directory below root, with the bytes of each file: what a
// person would see with find and cat.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    std::string relative = it->path().string().substr(root.size());
    if (it->is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = ReadFileBytes(it->path().string());
    }
  }
  return tree;
}

std::string Describe(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [name, bytes] : tree) text += name + " = " + testing::PrintToString(bytes) + "\n";
  return text;
}

class WritePath : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    NIMBORA_SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(server_.AddAccount("demo", "write-path-password")) << server_.Log();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
    drive_ = NewDrive();
    ASSERT_TRUE(drive_->Start(&error)) << error;
    local_ = scratch_.Sub("local", true);
  }

  void TearDown() override {
    if (!drive_) return;
    EXPECT_EQ(drive_->Stop(), 0) << drive_->Errors();
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{}) << "left in the temporary directory";
    CheckEveryContentFile();
  }

  std::unique_ptr<DriveMount> NewDrive() {
    ++mounts_;
    return std::make_unique<DriveMount>(server_, "demo", "write-path-password",
                                        scratch_.Sub("mnt" + std::to_string(mounts_)),
                                        scratch_.Sub("work"), GetParam());
  }

  std::string Mounted(const std::string& name) { return drive_->At("sync/" + name); }
  std::string Local(const std::string& name) { return local_ + "/" + name; }

  std::vector<std::string> TemporaryFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.Sub("work") + "/tmp")) {
      if (!entry.is_directory()) files.push_back(entry.path().string());
    }
    return files;
  }

  // Invariant: a content file never changes once named, so its bytes always
  // hash to its name.
  void CheckEveryContentFile() {
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(server_.finish_dir())) {
      std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name == ".nimbora-finish") continue;  // the store's marker
      ASSERT_EQ(name.size(), 40u) << "not a content name: " << entry.path();
      EXPECT_EQ(Hex(Sha1Of(ReadFileBytes(entry.path().string()))), name) << entry.path();
      ++checked;
    }
    EXPECT_GT(checked, 0);
  }

  // The bytes survive the drive: a new mount (new process, nothing cached)
  // shows the same tree.
  void ExpectSameTreeAfterRemount(const std::string& relative,
                                  const std::map<std::string, std::string>& expected) {
    ASSERT_EQ(drive_->Stop(), 0) << drive_->Errors();
    drive_ = NewDrive();
    std::string error;
    ASSERT_TRUE(drive_->Start(&error)) << error;
    auto tree = TreeOf(Mounted(relative));
    EXPECT_EQ(tree, expected) << "after a new mount:\n" << Describe(tree);
  }

  TempDir scratch_{"nimbora-write-path"};
  VServerProcess server_;
  std::unique_ptr<DriveMount> drive_;
  std::string local_;
  int mounts_ = 0;
};

struct ShellCase {
  const char* name;
  const char* script;  // $D is the case's own empty directory
};

// The ways shells and scripts write files. Each leaves the same tree on the
// mount as in a local directory.
const ShellCase kShellCases[] = {
    {"loop_redirect", "for i in 1 2 3; do /bin/echo line$i; done > \"$D/loop.txt\""},
    {"append_from_children",
     "printf 'start\\n' > \"$D/s\"; (for i in 1 2 3; do /bin/echo n$i; done) >> \"$D/s\""},
    {"redirect_kept_across_a_commit",
     "exec 3>\"$D/f\"; printf 'one ' >&3; cat \"$D/f\" > /dev/null; (printf 'two ' >&3);"
     " printf 'three' >&3; exec 3>&-"},
    {"two_paths_one_flat_name",
     "mkdir \"$D/x_y\" \"$D/x\"; exec 3>\"$D/x_y/z\" 4>\"$D/x/y_z\";"
     " printf 'first\\n' >&3; printf 'second\\n' >&4; printf 'FIRST\\n' >&3; exec 3>&- 4>&-"},
    {"rename_while_open",
     "exec 3>\"$D/part.tmp\"; printf 'data' >&3; mv \"$D/part.tmp\" \"$D/final.bin\";"
     " printf 'more' >&3; exec 3>&-"},
    {"rename_directory_while_open",
     "mkdir \"$D/a\"; exec 3>\"$D/a/f\"; printf 'data' >&3; mv \"$D/a\" \"$D/b\";"
     " printf 'more' >&3; exec 3>&-"},
    {"truncate_by_path_while_open",
     "exec 3>\"$D/t\"; printf 'abcdefgh' >&3; truncate -s 4 \"$D/t\"; printf 'XY' >&3; exec 3>&-"},
    {"concurrent_appends",
     "for p in 1 2 3 4; do (for i in $(seq 50); do echo \"p$p line $i\" >> \"$D/app\"; done) & done;"
     " wait; sort \"$D/app\" > \"$D/sorted\"; rm \"$D/app\""},
    {"directory_renamed_and_made_again",
     "mkdir \"$D/d1\"; echo f > \"$D/d1/f\"; mv \"$D/d1\" \"$D/d2\"; mkdir \"$D/d1\";"
     " cat \"$D/d1/f\" 2>/dev/null; rm \"$D/d1/f\" 2>/dev/null; true"},
    {"replaced_by_rename_while_open",
     "echo old > \"$D/target\"; exec 3>>\"$D/target\"; echo new > \"$D/other\";"
     " mv \"$D/other\" \"$D/target\"; echo late >&3; exec 3>&-"},
};

TEST_P(WritePath, ShellPatternsLeaveWhatALocalDirectoryHolds) {
  std::map<std::string, std::string> expected;
  for (const ShellCase& c : kShellCases) {
    std::string localDir = Local(c.name);
    std::string mountDir = Mounted(std::string("shell/") + c.name);
    ASSERT_EQ(RunShell("mkdir -p \"$D\" && { " + std::string(c.script) + "; }", {"D=" + localDir}), 0)
        << c.name;
    ASSERT_EQ(RunShell("mkdir -p \"$D\" && { " + std::string(c.script) + "; }", {"D=" + mountDir}), 0)
        << c.name;
    auto want = TreeOf(localDir);
    auto got = TreeOf(mountDir);
    EXPECT_EQ(got, want) << c.name << ": mount\n" << Describe(got) << "local\n" << Describe(want);
    for (const auto& [name, bytes] : want) expected["/" + std::string(c.name) + name] = bytes;
    expected["/" + std::string(c.name) + "/"] = "";
  }
  ExpectSameTreeAfterRemount("shell", expected);
}

// Descriptor patterns, written once against a directory: each returns a
// transcript of what the program saw, which must be the same on the mount.
using DescriptorCase = std::function<std::string(const std::string& dir)>;

std::string Pread(int fd, size_t size, off_t offset) {
  std::string bytes(size, '\0');
  ssize_t got = pread(fd, bytes.data(), size, offset);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return got < 0 ? "pread errno " + std::to_string(errno) : bytes;
}

void Put(int fd, const std::string& bytes, off_t offset) {
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

const std::map<std::string, DescriptorCase>& DescriptorCases() {
  static const std::map<std::string, DescriptorCase> cases = {
      {"write_after_a_commit_on_the_same_open",
       [](const std::string& dir) {
         int fd = open((dir + "/f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
         Put(fd, "hello ", 0);
         close(dup(fd));  // a flush: commits a version
         Put(fd, "world", 6);
         std::string seen = Pread(fd, 64, 0);
         close(fd);
         return seen;
       }},
      {"two_writers_close_in_either_order",
       [](const std::string& dir) {
         std::string seen;
         for (int order = 0; order < 2; ++order) {
           std::string path = dir + "/two" + std::to_string(order);
           int make = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
           Put(make, "0123456789", 0);
           close(make);
           int a = open(path.c_str(), O_RDWR);
           int b = open(path.c_str(), O_RDWR);
           Put(a, "AA", 0);
           Put(b, "BB", 5);
           close(order == 0 ? a : b);
           Put(order == 0 ? b : a, "C", 9);
           seen += Pread(order == 0 ? b : a, 64, 0) + "|";
           close(order == 0 ? b : a);
         }
         return seen;
       }},
      {"unlinked_while_open",
       [](const std::string& dir) {
         std::string path = dir + "/gone";
         int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
         Put(fd, "keep", 0);
         close(dup(fd));
         unlink(path.c_str());
         struct stat info{};
         std::string seen = fstat(fd, &info) == 0
                                ? "links " + std::to_string(info.st_nlink) + " size " +
                                      std::to_string(info.st_size)
                                : "fstat errno " + std::to_string(errno);
         int other = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
         Put(other, "new file", 0);
         close(other);
         Put(fd, "!", 4);
         seen += " | " + Pread(fd, 64, 0);
         close(fd);
         return seen;
       }},
      {"reopen_during_a_burst_of_closes",
       [](const std::string& dir) {
         std::string path = dir + "/burst";
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
         std::string seen;
         for (int i = 0; i < 20; ++i) {
           std::string line = "line " + std::to_string(i) + "\n";
           EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
           close(dup(fd));
           int reader = open(path.c_str(), O_RDONLY);
           seen = Pread(reader, 4096, 0);
           close(reader);
         }
         close(fd);
         return seen;
       }},
      {"a_shared_mapping_of_an_appending_descriptor",
       [](const std::string& dir) {
         // The mapping's pages are written back through the appending open:
         // they go where they belong, not to the end.
         int fd = open((dir + "/mapped").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
         EXPECT_EQ(write(fd, std::string(100, 'a').data(), 100), 100);
         void* map = mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (map == MAP_FAILED) return std::string("mmap errno ") + std::to_string(errno);
         static_cast<char*>(map)[10] = 'M';
         std::string seen = msync(map, 100, MS_SYNC) == 0 ? "synced" : "msync errno " + std::to_string(errno);
         munmap(map, 100);
         EXPECT_EQ(write(fd, "end", 3), 3);
         seen += " | " + Pread(fd, 4096, 0);
         close(fd);
         return seen;
       }},
      {"unlinked_while_open_then_its_directory_renamed",
       [](const std::string& dir) {
         mkdir((dir + "/sub").c_str(), 0755);
         int fd = open((dir + "/sub/f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
         Put(fd, "still here", 0);
         unlink((dir + "/sub/f").c_str());
         rename((dir + "/sub").c_str(), (dir + "/moved").c_str());
         struct stat info{};
         std::string seen = fstat(fd, &info) == 0
                                ? "links " + std::to_string(info.st_nlink) + " size " + std::to_string(info.st_size)
                                : "fstat errno " + std::to_string(errno);
         seen += " | " + Pread(fd, 64, 0);
         close(fd);
         return seen;
       }},
      {"a_time_set_after_a_sync",
       [](const std::string& dir) {
         // Empty bytes (a content the store holds already) and new ones,
         // synced, then given a time while still open.
         std::string seen;
         for (const std::string bytes : {"", "new bytes"}) {
           const std::string path = dir + "/timed" + std::to_string(bytes.size());
           int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
           Put(fd, bytes, 0);
           fsync(fd);
           const timespec times[2] = {{1100000000, 0}, {1100000000, 0}};
           seen += futimens(fd, times) == 0 ? "set" : "futimens errno " + std::to_string(errno);
           close(fd);
           struct stat info{};
           stat(path.c_str(), &info);
           seen += " " + std::to_string(info.st_mtim.tv_sec) + " | ";
         }
         return seen;
       }},
      {"readers_of_one_descriptor_beside_its_writer",
       [](const std::string& dir) {
         // Reads of one open run side by side while the same open writes
         // elsewhere and commits: no read may see a half-switched file.
         constexpr size_t kStable = 4 << 20;
         constexpr size_t kChunk = 64 << 10;
         std::string stable(kStable, '\0');
         for (size_t i = 0; i < kStable; ++i) stable[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
         int fd = open((dir + "/shared").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
         Put(fd, stable, 0);
         close(dup(fd));
         std::atomic<int> wrong{0};
         std::vector<std::thread> readers;
         for (int r = 0; r < 4; ++r) {
           readers.emplace_back([&, r] {
             for (size_t n = 0; n < kStable / kChunk; ++n) {
               size_t at = ((n + static_cast<size_t>(r) * 16) % (kStable / kChunk)) * kChunk;
               if (Pread(fd, kChunk, static_cast<off_t>(at)) != stable.substr(at, kChunk)) ++wrong;
             }
           });
         }
         for (int i = 0; i < 16; ++i) {
           Put(fd, "tail " + std::to_string(i), static_cast<off_t>(kStable + 16 * i));
           close(dup(fd));
         }
         for (auto& reader : readers) reader.join();
         std::string seen = "wrong reads " + std::to_string(wrong.load()) + " | " +
                            Pread(fd, 16 * 16, static_cast<off_t>(kStable));
         close(fd);
         return seen;
       }},
  };
  return cases;
}

TEST_P(WritePath, DescriptorPatternsSeeWhatALocalFileShows) {
  std::map<std::string, std::string> expected;
  for (const auto& [name, run] : DescriptorCases()) {
    std::string localDir = Local(name);
    std::string mountDir = Mounted("fd/" + name);
    fs::create_directories(localDir);
    fs::create_directories(mountDir);
    std::string want = run(localDir);
    std::string got = run(mountDir);
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(TreeOf(mountDir), TreeOf(localDir)) << name;
    for (const auto& [file, bytes] : TreeOf(localDir)) expected["/" + name + file] = bytes;
    expected["/" + name + "/"] = "";
  }
  ExpectSameTreeAfterRemount("fd", expected);
}

TEST_P(WritePath, RandomOperationsMatchALocalDirectory) {
  std::map<std::string, std::string> expected;
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::string name = "seed" + std::to_string(seed);
    std::string localDir = Local(name);
    std::string mountDir = Mounted("random/" + name);
    fs::create_directories(localDir);
    fs::create_directories(mountDir);
    EXPECT_EQ(RandomOperations({localDir, mountDir}, seed).Run(300), "") << name;
    auto want = TreeOf(localDir);
    EXPECT_EQ(TreeOf(mountDir), want) << name;
    for (const auto& [file, bytes] : want) expected["/" + name + file] = bytes;
    expected["/" + name + "/"] = "";
  }
  ExpectSameTreeAfterRemount("random", expected);
}

// Copies inside the mount. A whole file copied into a new or emptied file
// (what cp asks for with copy_file_range) names the source's stored content
// and moves no byte; every other copy goes through reads and writes. Either
// way the bytes are what a local copy holds.
struct CopyCase {
  const char* name;
  const char* setup;  // shell, in the case's directory $D: src (and more) exist after it
  std::function<void(const std::string& dir)> copy;
  bool movesNoBytes;
};

void CopyRange(const std::string& dir, off_t from, off_t to, size_t length) {
  int in = open((dir + "/src").c_str(), O_RDONLY);
  int out = open((dir + "/dst").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  while (length > 0) {
    ssize_t done = copy_file_range(in, &from, out, &to, length, 0);
    if (done < 0 && (errno == EOPNOTSUPP || errno == EXDEV)) {
      // What programs do when the file system declines: copy by hand.
      std::string bytes = Pread(in, length, from);
      Put(out, bytes, to);
      done = static_cast<ssize_t>(bytes.size());
      from += done;
      to += done;
    }
    ASSERT_GT(done, 0) << "errno " << errno;
    length -= static_cast<size_t>(done);
  }
  close(in);
  close(out);
}

void Cp(const std::string& dir) { ASSERT_EQ(RunShell("cp \"$D/src\" \"$D/dst\"", {"D=" + dir}), 0); }

const CopyCase kCopyCases[] = {
    {"cp_to_a_new_file", "", Cp, true},
    {"cp_over_an_existing_file", "echo older > \"$D/dst\"", Cp, true},
    {"cp_of_a_copy", "cp \"$D/src\" \"$D/mid\" && mv \"$D/mid\" \"$D/src\"", Cp, true},
    {"range_from_an_offset", "", [](const std::string& dir) { CopyRange(dir, 100, 0, 2 << 20); }, false},
    {"range_onto_the_end_of_a_file", "echo 'kept front' > \"$D/dst\"",
     [](const std::string& dir) { CopyRange(dir, 0, 11, 3 << 20); }, false},
    {"source_with_unsaved_writes", "",
     [](const std::string& dir) {
       int writer = open((dir + "/src").c_str(), O_WRONLY);
       Put(writer, "CHANGED", 10);
       Cp(dir);
       close(writer);
     },
     false},
};

// Bytes a process has written with write calls of any kind (its files, the
// kernel's device, sockets): /proc/PID/io's wchar.
uint64_t BytesWrittenBy(pid_t pid) {
  std::string io = ReadFileBytes("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("wchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST_P(WritePath, CopiesInsideTheMountAreExactAndWholeOnesMoveNoBytes) {
  std::string source(3 << 20, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::map<std::string, std::string> expected;
  for (const CopyCase& c : kCopyCases) {
    std::string localDir = Local(c.name);
    std::string mountDir = Mounted(std::string("copy/") + c.name);
    for (const std::string& dir : {localDir, mountDir}) {
      fs::create_directories(dir);
      WriteFileBytes(dir + "/src", source);
      ASSERT_EQ(RunShell(std::string(c.setup) + "\ntrue", {"D=" + dir}), 0) << c.name;
    }
    c.copy(localDir);
    // A copy through reads and writes makes the drive write the source's
    // bytes twice (read replies to the kernel, the target's temporary file);
    // one by its content writes a few requests' worth.
    uint64_t before = BytesWrittenBy(drive_->pid());
    c.copy(mountDir);
    uint64_t written = BytesWrittenBy(drive_->pid()) - before;
    auto want = TreeOf(localDir);
    EXPECT_EQ(TreeOf(mountDir), want) << c.name;
    if (c.movesNoBytes) {
      EXPECT_LT(written, source.size() / 8) << c.name << ": bytes moved for a whole-file copy";
    } else {
      EXPECT_GT(written, source.size() / 8) << c.name;
    }
    for (const auto& [name, bytes] : want) expected["/" + std::string(c.name) + name] = bytes;
    expected["/" + std::string(c.name) + "/"] = "";
  }
  ExpectSameTreeAfterRemount("copy", expected);
}

// Modification times programs set (touch -d, cp -p, a time set while the
// file is open for writing) are kept, through a new mount too; a write after
// the time was set makes it "now" again, as on a local file system.
const ShellCase kTimeCases[] = {
    {"touch_a_closed_file", "echo a > \"$D/f\"; touch -d '2020-01-02 03:04:05 UTC' \"$D/f\""},
    {"cp_keeps_the_time",
     "echo b > \"$D/src\"; touch -d '2019-05-06 07:08:09 UTC' \"$D/src\"; cp -p \"$D/src\" \"$D/f\""},
    {"touch_while_open_then_close", "exec 3>\"$D/f\"; echo c >&3; touch -d '2017-03-04 UTC' \"$D/f\"; exec 3>&-"},
    {"write_after_touch", "echo d > \"$D/f\"; exec 3>>\"$D/f\"; touch -d '2018-01-01 UTC' \"$D/f\"; echo more >&3; exec 3>&-"},
};

// Each file's modification time below root, in seconds.
std::map<std::string, int64_t> TimesOf(const std::string& root) {
  std::map<std::string, int64_t> times;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info{};
    if (entry.is_regular_file() && stat(entry.path().c_str(), &info) == 0) {
      times[entry.path().string().substr(root.size())] = info.st_mtim.tv_sec;
    }
  }
  return times;
}

// Set times (an hour or more old) must be equal to the second; times of
// "now" as close as two runs of a script can be.
void ExpectSameTimes(const std::map<std::string, int64_t>& got, const std::map<std::string, int64_t>& want,
                     const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  const int64_t now = time(nullptr);
  for (const auto& [name, wanted] : want) {
    ASSERT_TRUE(got.count(name)) << label << name;
    if (now - wanted > 3600) {
      EXPECT_EQ(got.at(name), wanted) << label << name;
    } else {
      EXPECT_NEAR(static_cast<double>(got.at(name)), static_cast<double>(wanted), 5) << label << name;
    }
  }
}

TEST_P(WritePath, TimesProgramsSetAreKept) {
  std::map<std::string, int64_t> expected;
  for (const ShellCase& c : kTimeCases) {
    std::string localDir = Local(c.name);
    std::string mountDir = Mounted(std::string("times/") + c.name);
    for (const std::string& dir : {localDir, mountDir}) {
      ASSERT_EQ(RunShell("mkdir -p \"$D\" && { " + std::string(c.script) + "; }", {"D=" + dir}), 0) << c.name;
    }
    ExpectSameTimes(TimesOf(mountDir), TimesOf(localDir), c.name);
    EXPECT_EQ(TreeOf(mountDir), TreeOf(localDir)) << c.name;
    for (const auto& [name, when] : TimesOf(localDir)) expected["/" + std::string(c.name) + name] = when;
  }

  // A directory's time follows its entries: added, renamed, removed.
  std::string dir = Mounted("times/dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (const char* change : {"echo x > \"$D/new\"", "mv \"$D/new\" \"$D/renamed\"", "rm \"$D/renamed\""}) {
    struct stat before{};
    ASSERT_EQ(stat(dir.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the kernel's attribute cache
    ASSERT_EQ(RunShell(change, {"D=" + dir}), 0);
    struct stat after{};
    ASSERT_EQ(stat(dir.c_str(), &after), 0);
    EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << change;
  }

  ASSERT_EQ(drive_->Stop(), 0) << drive_->Errors();
  drive_ = NewDrive();
  std::string error;
  ASSERT_TRUE(drive_->Start(&error)) << error;
  ExpectSameTimes(TimesOf(Mounted("times")), expected, "after a new mount: ");
}

// A file's modification time, as a program sees it while the file is open
// with new bytes (a stat, or the attributes a chmod answers with), stays the
// same after its close, also once the kernel's attribute cache has passed:
// an editor that compares it before its next save must not find the file
// changed behind its back (vim writes, syncs, chmods and closes).
TEST_P(WritePath, AWrittenFilesTimeStaysPutThroughItsClose) {
  struct Case {
    const char* name;
    std::function<bool(int fd)> afterWriting;  // while open, before the stat
  } const cases[] = {
      {"chmod", [](int fd) { return fchmod(fd, 0644) == 0; }},
      {"fsync then chmod", [](int fd) { return fsync(fd) == 0 && fchmod(fd, 0644) == 0; }},
      {"time set", [](int fd) {
         const timespec times[2] = {{1612325106, 0}, {1612325106, 0}};
         return futimens(fd, times) == 0;
       }},
  };
  std::vector<timespec> whileOpen;
  for (const Case& c : cases) {
    const int fd = open(Mounted(c.name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(write(fd, "new bytes\n", 10), 10) << c.name;
    EXPECT_TRUE(c.afterWriting(fd)) << c.name << ": " << std::strerror(errno);
    struct stat info{};
    EXPECT_EQ(fstat(fd, &info), 0) << c.name;
    whileOpen.push_back(info.st_mtim);
    EXPECT_EQ(close(fd), 0) << c.name;
  }
  for (int look = 0; look < 2; ++look) {
    if (look == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the kernel's cache
    for (size_t i = 0; i < std::size(cases); ++i) {
      struct stat info{};
      ASSERT_EQ(stat(Mounted(cases[i].name).c_str(), &info), 0) << cases[i].name;
      EXPECT_EQ(info.st_mtim.tv_sec, whileOpen[i].tv_sec) << cases[i].name << ", look " << look;
      EXPECT_EQ(info.st_mtim.tv_nsec, whileOpen[i].tv_nsec) << cases[i].name << ", look " << look;
    }
  }
  EXPECT_EQ(whileOpen[2].tv_sec, 1612325106);
}

// The errors POSIX programs rely on.
TEST_P(WritePath, ErrorsAreTheOnesProgramsExpect) {
  std::string base = Mounted("errors");
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/full").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(base + "/full/f", "x"));
  ASSERT_EQ(mkdir((base + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/src").c_str(), 0755), 0);

  errno = 0;
  EXPECT_EQ(rename((base + "/src").c_str(), (base + "/full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(rename((base + "/src").c_str(), (base + "/empty").c_str()), 0) << strerror(errno);

  struct statvfs volume{};
  ASSERT_EQ(statvfs(base.c_str(), &volume), 0);
  std::string longest(volume.f_namemax, 'n');
  ASSERT_TRUE(WriteFileBytes(drive_->At("sync/" + longest), "long")) << "the longest name is accepted";
  EXPECT_EQ(ReadFileBytes(drive_->At("sync/" + longest)), "long");
  ASSERT_EQ(unlink(drive_->At("sync/" + longest).c_str()), 0);

  // Linux's limits: 255-byte names (in any script) and paths far past the
  // 260 characters of other systems are written, listed, read and moved.
  EXPECT_EQ(volume.f_namemax, 255u);
  std::string accented;
  while (accented.size() + 2 <= 255) accented += "\xC3\xA9";  // 254 bytes of é
  std::string deep = base;
  while (deep.size() < base.size() + 1000) deep += "/" + std::string(120, 'd');
  ASSERT_EQ(RunShell("mkdir -p \"$D\"", {"D=" + deep}), 0);
  std::string deepFile = deep + "/" + accented;
  ASSERT_TRUE(WriteFileBytes(deepFile, "deep bytes"));
  EXPECT_EQ(ReadFileBytes(deepFile), "deep bytes");
  EXPECT_TRUE(TreeOf(base).count(deepFile.substr(base.size()))) << "not listed";
  ASSERT_EQ(rename(deepFile.c_str(), (deepFile + "x").c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFileBytes(deepFile + "x"), "deep bytes");

  // Past the limits every call says so, lookups included: a name one byte
  // over 255, a path argument of PATH_MAX bytes (which the kernel refuses).
  std::string longName = base + "/" + std::string(256, 'x');
  std::string longPath = deep;
  while (longPath.size() < 4096) longPath += "/" + std::string(200, 'p');
  for (const std::string& tooLong : {longName, longPath}) {
    struct stat info{};
    errno = 0;
    EXPECT_EQ(stat(tooLong.c_str(), &info), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(open(tooLong.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(mkdir(tooLong.c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
}

// A file renamed while a program still writes it (a log rotated, a build's
// directory moved away) opens under its new name at once, and the writer's
// lines all land in it: the open never waits on the writer's own requests to
// the drive, which would stop every call on the mount.
TEST_P(WritePath, AFileRenamedWhileWrittenOpensUnderItsNewName) {
  const std::string script =
      "cd \"$D\" || exit 9\n"
      "rotate() {  # $1 the file written, $2 what is renamed, $3 to where, $4 the file read then\n"
      "  ( exec 3>>\"$1\"; i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&3; i=$((i+1)); done ) & w=$!\n"
      "  sleep 0.3\n"
      "  mv \"$2\" \"$3\" || { kill -9 $w; return 3; }\n"
      "  for i in 1 2 3 4 5 6 7 8; do\n"
      "    timeout -s KILL 5 cat \"$4\" > /dev/null || { echo \"$4: read $i hung\" >&2; kill -9 $w; return 4; }\n"
      "  done\n"
      "  wait $w\n"
      "  awk '$2 != NR - 1 { bad = 1 } END { if (NR == 0) bad = 1; exit bad }' \"$4\" || { echo \"$4: lines lost\" >&2; return 5; }\n"
      "}\n"
      "mkdir run && rotate app.log app.log app.log.1 app.log.1 && : > app.log && rotate run/out.txt run run.old run.old/out.txt\n";
  ASSERT_TRUE(MakeDirs(Mounted("rotate")));
  std::string out, err;
  EXPECT_EQ(RunShell(script, {"D=" + Mounted("rotate")}, &out, &err), 0) << err;
}

// A shell writing lines through a descriptor it keeps (exec 3>>log, then
// echo >&3, which closes a copy of it at every line) stores them without a
// version per line, which would store the whole file again each time; they
// are stored within a second while the descriptor stays open, and every line
// is at its last close (also when the shell, or the process it inherited a
// descriptor from, has another open of the file, and when a child writes
// last, after the shell closed its copy).
TEST_P(WritePath, LinesThroughAKeptDescriptorAreStoredWithoutAVersionEach) {
  std::unique_ptr<DriveMount> other = NewDrive();
  std::string error;
  ASSERT_TRUE(other->Start(&error)) << error;
  const std::string script =
      "cd \"$D\" || exit 9\n"
      ": > fresh.txt; : > two.txt; : > three.txt; : > four.txt; exec 3>>log.txt\n"
      "i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&3; i=$((i+1)); done\n"
      "seen=0\n"
      "for t in $(seq 1 50); do\n"
      "  [ \"$(tail -n 1 \"$O/log.txt\" 2>/dev/null)\" = 'line 1999' ] && { seen=1; break; }\n"
      "  sleep 0.1\n"
      "done\n"
      "[ $seen = 1 ] || { echo 'the other mount does not see the lines while the descriptor is open' >&2; exit 3; }\n"
      "echo 'last line' >&3\n"
      "exec 3>&-\n"
      "# the last close returns once the lines put off before it are stored (a\n"
      "# name the other mount has listed)\n"
      "exec 4>fresh.txt; echo a >&4; echo b >&4; exec 4>&-\n"
      "[ \"$(cat \"$O/fresh.txt\")\" = \"$(printf 'a\\nb')\" ] || { echo 'fresh.txt is not stored at its close' >&2; exit 4; }\n"
      "# two opens of one file, a child holding both (so no release comes): the\n"
      "# close of the written one is its last, whatever the other open\n"
      "exec 5>>two.txt 6>>two.txt; echo one >&5; echo two >&5; sleep 30 & s=$!\n"
      "exec 5>&-\n"
      "got=$(cat \"$O/two.txt\"); exec 6>&-; kill $s\n"
      "[ \"$got\" = \"$(printf 'one\\ntwo')\" ] || { echo \"two.txt is not stored at its close: $got\" >&2; exit 5; }\n"
      "# nor does a descriptor of another process's open that a child inherited\n"
      "exec 7>>three.txt\n"
      "got=$(exec 8>>three.txt; echo mine >&8; echo more >&8; exec 8>&-; cat \"$O/three.txt\"); exec 7>&-\n"
      "[ \"$got\" = \"$(printf 'mine\\nmore')\" ] || { echo \"three.txt is not stored at its close: $got\" >&2; exit 6; }\n"
      "# a child's close after the shell closed its own copy is the last writer's\n"
      "# (a sleeper holding a copy keeps the release from coming)\n"
      "exec 7>>four.txt; echo first >&7; sleep 30 & s=$!\n"
      "( sleep 0.5; echo second >&7; echo third >&7; exec 7>&-; cat \"$O/four.txt\" > \"$S\" ) & b=$!\n"
      "exec 7>&-; wait $b; kill $s\n"
      "[ \"$(cat \"$S\")\" = \"$(printf 'first\\nsecond\\nthird')\" ] || { echo \"four.txt is not stored at its close: $(cat \"$S\")\" >&2; exit 7; }\n";
  ASSERT_TRUE(MakeDirs(Mounted("kept")));
  std::string out, err;
  ASSERT_EQ(RunShell(script, {"D=" + Mounted("kept"), "O=" + other->At("sync/kept"), "S=" + local_ + "/four.seen"},
                     &out, &err),
            0)
      << err;
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "line " + std::to_string(i) + "\n";
  want += "last line\n";
  const std::string stored = ReadFileBytes(Mounted("kept/log.txt"));
  EXPECT_TRUE(stored == want) << stored.size() << " bytes, not " << want.size();
  size_t versions = 0;
  for (const auto& entry : fs::directory_iterator(drive_->At("history/sync/kept/log.txt"))) {
    (void)entry;
    ++versions;
  }
  EXPECT_LE(versions, 6u) << "versions of log.txt";
  EXPECT_EQ(other->Stop(), 0) << other->Errors();
  ExpectSameTreeAfterRemount("kept", {{"/log.txt", want}, {"/fresh.txt", "a\nb\n"}, {"/two.txt", "one\ntwo\n"},
                                        {"/three.txt", "mine\nmore\n"}, {"/four.txt", "first\nsecond\nthird\n"}});
}

// A directory moved below a deep one takes its tree past PATH_MAX bytes of
// path. As on a local disk, every entry stays listed, readable, writable and
// removable through relative paths (find, cd, rm -rf), on this mount and on a
// new one.
TEST_P(WritePath, ATreeMovedPastPathMaxStaysReachable) {
  const std::string build =
      "set -e; mkdir -p \"$D\"; cd \"$D\"; n=$(printf '%0200d' 0); a=a; b=x\n"
      "for i in $(seq 14); do a=$a/$n; done; for i in $(seq 12); do b=$b/$n; done\n"
      "mkdir -p \"$a\" \"$b/sub\"; echo inner > \"$b/sub/g\"; mv x \"$a/\"\n"
      "cd -P \"$a/x\"; for i in $(seq 12); do cd -P $n; done\n"
      "echo more >> sub/g; echo new > sub/h; mv sub/h sub/h2; mkdir sub/made; echo deeper > sub/made/k\n";
  const std::string look = "set -e; cd \"$D\"; find a -type f -execdir sh -c 'echo \"$1: $(paste -sd, \"$1\")\"' - {} \\; | sort\n"
                           "find a | wc -l\n";
  const std::string remove = "set -e; cd \"$D\"; rm -rf a; ls -A\n";
  std::string want, got, err;
  ASSERT_EQ(RunShell(build, {"D=" + Local("deep")}, nullptr, &err), 0) << err;
  ASSERT_EQ(RunShell(look, {"D=" + Local("deep")}, &want, &err), 0) << err;
  ASSERT_EQ(want, "./g: inner,more\n./h2: new\n./k: deeper\n33\n");

  const std::string mounted = Mounted("deep");
  ASSERT_EQ(RunShell(build, {"D=" + mounted}, nullptr, &err), 0) << err;
  ASSERT_EQ(RunShell(look, {"D=" + mounted}, &got, &err), 0) << err;
  EXPECT_EQ(got, want) << err;

  ASSERT_EQ(drive_->Stop(), 0) << drive_->Errors();
  drive_ = NewDrive();
  std::string error;
  ASSERT_TRUE(drive_->Start(&error)) << error;
  got.clear();
  ASSERT_EQ(RunShell(look, {"D=" + Mounted("deep")}, &got, &err), 0) << err;
  EXPECT_EQ(got, want) << "after a new mount: " << err;
  got.clear();
  EXPECT_EQ(RunShell(remove, {"D=" + Mounted("deep")}, &got, &err), 0) << err;
  EXPECT_EQ(got, "");
}

// A drive out of descriptors refuses more files open for writing with
// EMFILE, as a local file system does, not with an error that names another
// cause; every file it took is stored whole at its close, still at the limit
// (the flush of a content's name needs a descriptor, which every file still
// held would otherwise keep from it for good).
#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime needs descriptors of its own for its checks (a
// pipe): a sanitized drive with none left fails them, so it gets its
// descriptors back before the closes.
constexpr bool kClosesAtTheLimit = false;
#else
constexpr bool kClosesAtTheLimit = true;
#endif

TEST_P(WritePath, FilesPastTheDrivesDescriptorLimitAreRefusedAsSuchAndTheOthersKept) {
  const pid_t drive = drive_->pid();
  rlimit usual{};
  ASSERT_EQ(prlimit(drive, RLIMIT_NOFILE, nullptr, &usual), 0);
  const auto held = std::distance(fs::directory_iterator("/proc/" + std::to_string(drive) + "/fd"),
                                  fs::directory_iterator{});
  // The soft limit only: raising a hard limit again needs a privilege.
  const rlimit low{static_cast<rlim_t>(held) + 16, usual.rlim_max};
  const std::string base = Mounted("many");
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(prlimit(drive, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> taken;
  int refused = 0;
  for (int i = 0; i < 64 && refused == 0; ++i) {
    const std::string bytes = "file " + std::to_string(i);
    const int fd = open((base + "/f" + std::to_string(i)).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      refused = errno;
    } else if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      refused = errno;
      close(fd);
    } else {
      taken.push_back(fd);
    }
  }
  EXPECT_EQ(refused, EMFILE) << strerror(refused);
  EXPECT_GT(taken.size(), 0u);

  if (!kClosesAtTheLimit) {
    EXPECT_EQ(prlimit(drive, RLIMIT_NOFILE, &usual, nullptr), 0) << strerror(errno);
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(close(taken[i]), 0) << "f" << i << ": " << strerror(errno);
  }
  EXPECT_EQ(prlimit(drive, RLIMIT_NOFILE, &usual, nullptr), 0) << strerror(errno);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(base + "/f" + std::to_string(i)), "file " + std::to_string(i));
  }
}

// A moment's failure of the finish directory's file system just after a
// content took its name (the flush of that name failed) fails the close, and
// the drive stores the bytes by itself soon after, as for any failure that
// may pass: the content is already at its name, and only its flush is owed.
TEST_P(WritePath, AContentWhoseNameCouldNotBeFlushedIsStoredSoonAfter) {
  ASSERT_EQ(drive_->Stop(), 0) << drive_->Errors();
  const std::string trigger = scratch_.Sub("fail-next-directory-sync");
  drive_ = NewDrive();
  drive_->AddEnv(std::string("LD_PRELOAD=") + NIMBORA_FAILING_SYNC_LIBRARY);
  drive_->AddEnv("ASAN_OPTIONS=verify_asan_link_order=0");
  drive_->AddEnv("NIMBORA_TEST_FAILING_SYNC_UNDER=" + server_.finish_dir() + "/");
  drive_->AddEnv("NIMBORA_TEST_FAILING_SYNC_TRIGGER=" + trigger);
  std::string error;
  ASSERT_TRUE(drive_->Start(&error)) << error;
  ASSERT_TRUE(WriteFileBytes(Mounted("warm.txt"), ""));  // the empty content and its directories
  const std::string bytes = "bytes whose content name was not flushed at first";
  // Its digest's directories too: the only directory flush left is the one
  // after the content took its name.
  const std::string content = ContentPath(server_.finish_dir(), Sha1Of(bytes));
  ASSERT_TRUE(MakeDirs(content.substr(0, content.rfind('/'))));
  ASSERT_TRUE(WriteFileBytes(trigger, ""));
  const int fd = open(Mounted("report.txt").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_NE(close(fd), 0) << "the directory flush did not fail";
  EXPECT_FALSE(fs::exists(trigger));
  // The drive tries again after 2 s.
  const std::string versions = drive_->At("history/sync/report.txt");
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& entry : fs::directory_iterator(versions)) {
      stored = stored || ReadFileBytes(entry.path().string()) == bytes;
    }
  }
  EXPECT_TRUE(stored) << "no version holds the bytes";
  ExpectSameTreeAfterRemount("", {{"warm.txt", ""}, {"report.txt", bytes}});
}

// A temporary directory others may write (1777): links planted under the
// names the drive used to use for its temporary files change nothing.
TEST_P(WritePath, LinksPlantedInASharedTemporaryDirectoryAreNeverFollowed) {
  std::string temp = scratch_.Sub("work") + "/tmp";
  ASSERT_EQ(chmod(temp.c_str(), 01777), 0);
  std::string victim = scratch_.Sub("victim");
  ASSERT_TRUE(WriteFileBytes(victim, "precious"));
  for (const char* name : {"lumenlumenlulala_sync_planted.txt", "planted.txt"}) {
    ASSERT_EQ(symlink(victim.c_str(), (temp + "/" + name).c_str()), 0);
  }
  ASSERT_TRUE(WriteFileBytes(Mounted("planted.txt"), "written through the mount"));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  EXPECT_EQ(ReadFileBytes(Mounted("planted.txt")), "written through the mount");
  for (const char* name : {"lumenlumenlulala_sync_planted.txt", "planted.txt"}) {
    ASSERT_EQ(unlink((temp + "/" + name).c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, WritePath, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nimbora_test
