// The mount, served from the memory drive through a real FUSE mount: what the
// kernel's requests become as drive operations, and what programs see.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dokan/testing/memory_drive.h"
#include "platform/dokan/testing/test_mount.h"

namespace {

MemoryDrive& Drive() { return TheMemoryDrive(); }

// The calls whose line names path (as its first argument), in order.
std::vector<std::string> CallsOn(const std::string& drivePath) {
  // For \a, the line "CreateFile \a disp=3 access=128 append=0" gives "CreateFile". Lines without
  // a space carry no argument and are skipped.
  std::vector<std::string> result;
  for (const std::string& line : Drive().CallsSnapshot()) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string rest = line.substr(space + 1);
    // When no second space follows, find gives npos and the whole rest is the path. Comparing the
    // complete argument keeps \a from matching \a2.
    std::string first = rest.substr(0, rest.find(' '));
    if (first == drivePath) result.push_back(line.substr(0, space));
  }
  return result;
}

// Counts by the start of the line, so a bare slot name also counts longer names that begin with
// it: "FindFiles" takes in "FindFilesWithPattern".
size_t CountCalls(const std::string& prefix) {
  auto calls = Drive().CallsSnapshot();
  return std::count_if(calls.begin(), calls.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// The whole line must match, arguments included, unlike the prefix match of CountCalls.
bool HasCall(const std::string& line) {
  auto calls = Drive().CallsSnapshot();
  return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// Makes a single write call, so a short write counts as a failure rather than being continued.
bool WriteAll(int fd, const std::string& data) {
  return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// A failed open gives a marker text instead of an empty string, so it cannot pass for an empty
// file. A read error ends the loop just as the end of the file does, and what was read so far is
// returned.
std::string ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<open failed>";
  std::string data;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) data.append(buffer, got);
  ::close(fd);
  return data;
}

// The parameter is the thread count handed to TestMount, so each test below runs once for each
// value listed at INSTANTIATE_TEST_SUITE_P.
class MountTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    mount_ = std::make_unique<TestMount>(GetParam());
    REQUIRE_MOUNT(*mount_);
  }
  std::string At(const std::string& relative) { return mount_->At(relative); }
  std::unique_ptr<TestMount> mount_;
};

// ---- the call sequences ----------------------------------------------------

TEST_P(MountTest, PathOnlyCallsRunOpenOperationCleanupClose) {
  // Put places nodes in the drive directly, not through the mount, so the first stat finds nothing
  // about them in the kernel's caches.
  Drive().Put(L"\\a", false, "abc");
  Drive().Put(L"\\d", true);
  struct stat st{};
  ASSERT_EQ(::stat(At("a").c_str(), &st), 0);
  EXPECT_EQ(CallsOn("\\a"), (std::vector<std::string>{"CreateFile", "GetFileInformation",
                                                      "Cleanup", "CloseFile"}));
  EXPECT_TRUE(HasCall("CreateFile \\a disp=3 access=128 append=0"));
  EXPECT_EQ(st.st_size, 3);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  ASSERT_EQ(::unlink(At("a").c_str()), 0);
  // The log was not cleared, so the four calls of the stat come first and the unlink adds its own
  // four, with DeleteFile in the middle place.
  EXPECT_EQ(CallsOn("\\a"), (std::vector<std::string>{"CreateFile", "GetFileInformation",
                                                      "Cleanup", "CloseFile", "CreateFile",
                                                      "DeleteFile", "Cleanup", "CloseFile"}));
  ASSERT_EQ(::mkdir(At("d/n").c_str(), 0755), 0);
  auto made = CallsOn("\\d\\n");
  auto created = std::find(made.begin(), made.end(), "CreateDirectory");
  // If CreateDirectory is absent, created equals end and this check fails before the dereferences
  // below. If it is present, the check proves that two more calls follow it. Lookups of the name
  // may stand before it, so its position is not fixed.
  ASSERT_LE(created + 3 - made.begin(), static_cast<long>(made.size()));
  EXPECT_EQ(*(created + 1), "Cleanup");
  EXPECT_EQ(*(created + 2), "CloseFile");
  EXPECT_TRUE(HasCall("CreateDirectory \\d\\n dir=1"));
  // The expression gives 0 for a truncate that succeeds, so only a failure with EISDIR passes.
  ASSERT_EQ(::truncate(At("d/n").c_str(), 0) == 0 ? 0 : errno, EISDIR);
}

// The name serves as file name and as trace label, and exists says whether the file is stored
// before the open. The last three fields are the values expected in the drive's CreateFile line.
struct OpenCase {
  const char* name;
  bool exists;
  int flags;
  DWORD disposition;
  DWORD access;
  int append;
};

TEST_P(MountTest, OpenFlagsBecomeTheWindowsDisposition) {
  const OpenCase cases[] = {
      {"read", true, O_RDONLY, OPEN_EXISTING, GENERIC_READ, 0},
      {"rdwr", true, O_RDWR, OPEN_EXISTING, GENERIC_READ | GENERIC_WRITE, 0},
      {"trunc", true, O_WRONLY | O_TRUNC, TRUNCATE_EXISTING, GENERIC_WRITE, 0},
      {"creat_new", false, O_WRONLY | O_CREAT, OPEN_ALWAYS, GENERIC_WRITE, 0},
      {"excl_new", false, O_WRONLY | O_CREAT | O_EXCL, CREATE_NEW, GENERIC_WRITE, 0},
      {"creat_trunc_new", false, O_WRONLY | O_CREAT | O_TRUNC, CREATE_ALWAYS, GENERIC_WRITE, 0},
      // The kernel looks an existing name up first and opens it without O_CREAT.
      {"creat_trunc_old", true, O_WRONLY | O_CREAT | O_TRUNC, TRUNCATE_EXISTING, GENERIC_WRITE, 0},
      {"append", true, O_WRONLY | O_APPEND, OPEN_EXISTING, GENERIC_WRITE | FILE_APPEND_DATA, 1},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Widens the name one char at a time, which is right only for ASCII names such as those in the
    // table.
    std::wstring drivePath = L"\\" + std::wstring(c.name, c.name + std::strlen(c.name));
    if (c.exists) Drive().Put(drivePath, false, "old");
    Fd fd(::open(At(c.name).c_str(), c.flags, 0644));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    fd.Close();
    // For the case "trunc" this builds "CreateFile \trunc disp=5 access=1073741824 append=0", as
    // TRUNCATE_EXISTING is 5 and GENERIC_WRITE is 0x40000000.
    std::string expected = "CreateFile \\" + std::string(c.name) +
                           " disp=" + std::to_string(c.disposition) +
                           " access=" + std::to_string(c.access) +
                           " append=" + std::to_string(c.append);
    EXPECT_TRUE(HasCall(expected)) << expected;
  }
  // That case wrote nothing, so the open alone must have emptied the "old" put there.
  EXPECT_EQ(Drive().DataOf(L"\\trunc"), "");
  errno = 0;
  // The file "read" exists from the loop above, so O_EXCL must refuse it.
  Fd refused(::open(At("read").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  EXPECT_EQ(refused.get(), -1);
  EXPECT_EQ(errno, EEXIST);
}

// ---- commit at close -----------------------------------------------------------

TEST_P(MountTest, CloseReturnsAfterTheCommitAndTheOpenTakesFurtherWrites) {
  Fd fd(::open(At("f").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(WriteAll(fd.get(), "abc"));
  // Closing any descriptor of an open file makes the kernel send a flush, while the release waits
  // for the last one. Closing a duplicate thus triggers the commit and leaves fd usable.
  ASSERT_EQ(::close(::dup(fd.get())), 0);
  // The closing descriptor's flush registered the content before close returned.
  EXPECT_EQ(Drive().committed[L"\\f"], "abc");
  ASSERT_TRUE(WriteAll(fd.get(), "def"));
  ASSERT_EQ(fd.Close(), 0);
  // The second commit holds the whole file, not only the three bytes written since the first.
  EXPECT_EQ(Drive().committed[L"\\f"], "abcdef");
  EXPECT_EQ(ReadWhole(At("f")), "abcdef");

  // A reader commits nothing and still ends with one Cleanup and CloseFile.
  Drive().Put(L"\\r", false, "abcdef");
  struct stat st{};
  ASSERT_EQ(::stat(At("r").c_str(), &st), 0);  // looked up now, so only the open remains
  // Drops the calls of the stat, so that the exact list expected below covers the open, read and
  // close alone.
  Drive().ClearCalls();
  EXPECT_EQ(ReadWhole(At("r")), "abcdef");
  // Polls for about one second at most. If the release never comes, the loop simply ends and the
  // comparison below reports it.
  for (int i = 0; i < 100 && CountCalls("CloseFile \\r") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // release is asynchronous
  }
  // The open keeps no pages, so the kernel forgets the file's attributes
  // too (another client may have made it longer) and asks for them once.
  EXPECT_EQ(CallsOn("\\r"), (std::vector<std::string>{"CreateFile", "GetFileInformation", "Cleanup", "CloseFile"}));
  // Looks with count because operator[] would itself insert an entry for the name.
  EXPECT_EQ(Drive().committed.count(L"\\r"), 0u);
}

TEST_P(MountTest, AppendAndTruncateReachTheDrive) {
  Drive().Put(L"\\log", false, "one\n");
  Fd appender(::open(At("log").c_str(), O_WRONLY | O_APPEND));
  ASSERT_GE(appender.get(), 0);
  ASSERT_TRUE(WriteAll(appender.get(), "two\n"));
  ASSERT_EQ(appender.Close(), 0);
  // The four new bytes must land behind the four stored ones, although the open never read the
  // file or sought to its end.
  EXPECT_EQ(Drive().committed[L"\\log"], "one\ntwo\n");

  // Cutting through an open commits at close without any write.
  Fd cutter(::open(At("log").c_str(), O_WRONLY));
  ASSERT_GE(cutter.get(), 0);
  // Leaves "on" of the eight bytes "one\ntwo\n".
  ASSERT_EQ(::ftruncate(cutter.get(), 2), 0);
  ASSERT_EQ(cutter.Close(), 0);
  EXPECT_EQ(Drive().committed[L"\\log"], "on");

  // Cutting by name runs the whole sequence around SetEndOfFile.
  Drive().ClearCalls();
  ASSERT_EQ(::truncate(At("log").c_str(), 0), 0);
  auto calls = CallsOn("\\log");
  auto at = std::find(calls.begin(), calls.end(), "SetEndOfFile");
  ASSERT_NE(at, calls.end());
  // Guards the step back to at - 1, which needs at least one call before SetEndOfFile.
  ASSERT_GE(at - calls.begin(), 1);
  EXPECT_EQ(*(at - 1), "CreateFile");
  // Guards the steps forward: at + 2 may be the last call at most.
  ASSERT_LE(at + 2 - calls.begin(), static_cast<long>(calls.size()) - 1);
  EXPECT_EQ(*(at + 1), "Cleanup");
  EXPECT_EQ(*(at + 2), "CloseFile");
  EXPECT_EQ(Drive().DataOf(L"\\log"), "");
}

TEST_P(MountTest, LargeTransfersKeepEveryByteInPlace) {
  // The fixed seed gives the same bytes in every run, and random content makes a block that lands
  // at the wrong offset show up in the comparison.
  std::mt19937 random(7);
  // The extra 123 bytes make the file end inside a page.
  std::string data(9 * 1024 * 1024 + 123, '\0');
  for (char& c : data) c = static_cast<char>(random());
  Fd writer(::open(At("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_GE(writer.get(), 0);
  // Uneven pieces, so requests do not line up with pages.
  size_t done = 0;
  size_t piece = 777777;
  while (done < data.size()) {
    // The 9437307 bytes go out as twelve full pieces and a last one of 103983 bytes.
    size_t n = std::min(piece, data.size() - done);
    ASSERT_EQ(::write(writer.get(), data.data() + done, n), static_cast<ssize_t>(n));
    done += n;
  }
  ASSERT_EQ(writer.Close(), 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both nine-megabyte strings.
  EXPECT_TRUE(Drive().committed[L"\\big"] == data);
  EXPECT_TRUE(ReadWhole(At("big")) == data);
  // A read across the end returns what is there.
  Fd reader(::open(At("big").c_str(), O_RDONLY));
  char tail[1000];
  // Asks for 1000 bytes starting 100 before the end, so exactly 100 can come back.
  EXPECT_EQ(::pread(reader.get(), tail, sizeof(tail), data.size() - 100), 100);
  EXPECT_EQ(std::memcmp(tail, data.data() + data.size() - 100, 100), 0);
}

// ---- namespace changes --------------------------------------------------------

TEST_P(MountTest, UnlinkingAnOpenFileRemovesItAndNothingComesBack) {
  Fd fd(::open(At("tmp").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(WriteAll(fd.get(), "scratch"));
  // The file is still open, so libfuse renames it to a hidden name instead of unlinking it at
  // once. The drive must nevertheless lose the name immediately.
  ASSERT_EQ(::unlink(At("tmp").c_str()), 0);
  EXPECT_FALSE(Drive().Has(L"\\tmp"));
  // The open goes on working on what it holds.
  ASSERT_TRUE(WriteAll(fd.get(), "more"));
  char back[16] = {};
  // The 7 bytes of "scratch" and the 4 of "more" make 11, with "more" starting at offset 7.
  EXPECT_EQ(::pread(fd.get(), back, sizeof(back), 0), 11);
  EXPECT_EQ(std::string(back + 7, 4), "more");
  EXPECT_EQ(fd.Close(), 0);
  // The open's own CloseFile arrives with the release, after close has returned. Waiting for a
  // second line on this name lets the checks below also cover what the release does.
  for (int i = 0; i < 100 && CountCalls("CloseFile \\tmp") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Drive().Has(L"\\tmp"));
  EXPECT_EQ(Drive().committed.count(L"\\tmp"), 0u);
  // libfuse's hidden name is only looked up (an ordinary name of that form
  // would be a stored file), never made, written or removed in the store.
  for (const std::string& line : Drive().CallsSnapshot()) {
    if (line.find(".fuse_hidden") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("CreateFile ", 0), 0u) << line;
    EXPECT_NE(line.find(" disp=3 access=128 "), std::string::npos) << line;
  }
}

TEST_P(MountTest, RenamePassesTheReplaceFlagAndMovesOpenFiles) {
  Drive().Put(L"\\a", false, "A");
  Drive().Put(L"\\b", false, "B");
  Drive().Put(L"\\d", true);
  // RENAME_NOREPLACE: replace flag 0 (over an existing name the kernel
  // refuses by itself).
  errno = 0;
  // Goes through syscall because plain rename has no flags argument, and this way no C library
  // wrapper for renameat2 is needed.
  EXPECT_EQ(::syscall(SYS_renameat2, AT_FDCWD, At("a").c_str(), AT_FDCWD, At("b").c_str(),
                      RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, At("a").c_str(), AT_FDCWD, At("a2").c_str(),
                      RENAME_NOREPLACE),
            0);
  EXPECT_TRUE(HasCall("MoveFile \\a \\a2 replace=0"));
  // Puts the file back under its first name, so that the next rename starts from \a again.
  ASSERT_EQ(::rename(At("a2").c_str(), At("a").c_str()), 0);
  // Plain rename replaces (an editor's save).
  ASSERT_EQ(::rename(At("a").c_str(), At("b").c_str()), 0);
  EXPECT_TRUE(HasCall("MoveFile \\a \\b replace=1"));
  EXPECT_EQ(ReadWhole(At("b")), "A");

  // A file moved while open commits under its new name.
  Fd fd(::open(At("b").c_str(), O_WRONLY | O_TRUNC));
  ASSERT_GE(fd.get(), 0);
  // The open began as \b, so its later write and commit reach \d\c only if the rename also moved
  // the path in the open's record, as MoveOpenPaths does.
  ASSERT_EQ(::rename(At("b").c_str(), At("d/c").c_str()), 0);
  ASSERT_TRUE(WriteAll(fd.get(), "C"));
  ASSERT_EQ(fd.Close(), 0);
  EXPECT_EQ(Drive().committed[L"\\d\\c"], "C");
  EXPECT_FALSE(Drive().Has(L"\\b"));

  // Into its own subtree: refused before the drive is asked.
  errno = 0;
  EXPECT_EQ(::rename(At("d").c_str(), At("d/e").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(MountTest, RmdirRefusesADirectoryWithEntries) {
  Drive().Put(L"\\full", true);
  Drive().Put(L"\\full\\x", false, "x");
  Drive().Put(L"\\empty", true);
  errno = 0;
  EXPECT_EQ(::rmdir(At("full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  // The refusal must come before any DeleteDirectory call, so the check for entries cannot be left
  // to that operation.
  EXPECT_EQ(CountCalls("DeleteDirectory"), 0u);
  EXPECT_TRUE(Drive().Has(L"\\full\\x"));
  EXPECT_EQ(::rmdir(At("empty").c_str()), 0);
  EXPECT_FALSE(Drive().Has(L"\\empty"));
}

// ---- listings and attributes ------------------------------------------------------

TEST_P(MountTest, ListingCarriesAttributesSoStatsNeedNoFurtherCalls) {
  Drive().Put(L"\\many", true);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    std::wstring name = L"\\many\\f" + std::to_wstring(i);
    // File fN holds N bytes, so f17 has 17 and f0 is empty. The size each lstat must report can
    // then be read from the name.
    Drive().Put(name, false, std::string(i, 'x'));
  }
  // Look the directory up first, so that only the listing remains.
  struct stat st{};
  ASSERT_EQ(::stat(At("many").c_str(), &st), 0);
  Drive().ClearCalls();
  DIR* dir = ::opendir(At("many").c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
  ::closedir(dir);
  // The 300 files and the two dot entries make 302.
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles + 2));
  EXPECT_NE(std::find(names.begin(), names.end(), "."), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), ".."), names.end());
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    ASSERT_EQ(::lstat(At("many/" + name).c_str(), &st), 0) << name;
    // Dropping the leading f leaves the number that is also the expected size.
    EXPECT_EQ(st.st_size, std::stol(name.substr(1)));
  }
  // The prefix covers both listing slots, so this asks for one listing call in total, whichever
  // slot served it.
  EXPECT_EQ(CountCalls("FindFiles"), 1u);
  EXPECT_EQ(CountCalls("GetFileInformation"), 0u);
  // A stat that reached the drive by path would begin with CreateFile, so zero shows that the
  // kernel answered all 300 from the listing.
  EXPECT_EQ(CountCalls("CreateFile"), 0u);
}

TEST_P(MountTest, TimesAttributesAndVolumeBecomeStatFields) {
  MemoryNode node;
  node.data = "12345";
  // 2012-01-01 00:00:00.5 UTC
  uint64_t ticks = 1325376000ULL * 10000000ULL + FILETIME_UNIX_EPOCH + 5000000ULL;
  // The low half comes first, and the cast cuts off the upper bits.
  node.written = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  {
    // The nodes are reached directly here, so the test must take the drive's lock that guards them
    // from the mount's threads.
    std::lock_guard<std::mutex> guard(Drive().lock);
    Drive().nodes[L"\\t"] = node;
    Drive().nodes[L"\\ro"] = MemoryNode{};
  }
  struct stat st{};
  ASSERT_EQ(::stat(At("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1325376000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::stat(At("ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // The first element is the access time, left alone by UTIME_OMIT; only the modification time is
  // set.
  timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At("t").c_str(), times, 0), 0);
  EXPECT_EQ(CallsOn("\\t").back(), "CloseFile");
  EXPECT_TRUE(HasCall("SetFileTime \\t"));
  ASSERT_EQ(::chmod(At("t").c_str(), 0444), 0);
  // Mode 0444 has no write bit, which becomes the read-only attribute, whose value is 1.
  EXPECT_TRUE(HasCall("SetFileAttributes \\t 1"));

  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(At("").c_str(), &vfs), 0);
  // Total, free and available space are 13, 11 and 10 GiB. As all three differ, a mix-up between
  // the fields would fail one of the checks.
  EXPECT_EQ(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize, 13ULL << 30);
  EXPECT_EQ(static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize, 11ULL << 30);
  EXPECT_EQ(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, 10ULL << 30);
  EXPECT_EQ(vfs.f_namemax, 200u);
}

// ---- names and errors ------------------------------------------------------------

struct ErrorCase {
  const char* name;
  int expected;
};

// Opens each name read-only and expects the listed errno. Names such as err1 and err9999 share
// EIO, while the others mostly have an errno of their own.
TEST_P(MountTest, DriveErrorsReachProgramsAsErrno) {
  const ErrorCase cases[] = {
      {"missing", ENOENT}, {"err3", ENOENT},   {"err5", EACCES},
      {"err80", EEXIST},   {"err87", EINVAL},  {"bad:name", EINVAL},
      {"err122", ERANGE},  {"err206", ENAMETOOLONG}, {"err1450", EIO},
      {"err1", EIO},       {"err112", ENOSPC}, {"err9999", EIO},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in every round, so that the errno of the case before cannot satisfy this one.
    errno = 0;
    Fd fd(::open(At(c.name).c_str(), O_RDONLY));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(errno, c.expected);
  }
  // A backslash would change the path's meaning on the drive's side: refused
  // before the drive is asked.
  Drive().ClearCalls();
  errno = 0;
  Fd refused(::open(At("a\\b").c_str(), O_RDWR | O_CREAT, 0644));
  EXPECT_EQ(refused.get(), -1);
  EXPECT_EQ(errno, EINVAL);
  // The kernel looks a name up before creating it, so zero calls means that the lookup was refused
  // as well as the create.
  EXPECT_EQ(CountCalls("CreateFile"), 0u);
}

TEST_P(MountTest, UnicodeAndSpacesRoundTrip) {
  // Programs pass this name as UTF-8 while the drive must see it as wide characters. The listing
  // check below then proves the way back, byte for byte.
  const std::string name = "Grüße und 日本 ✓.txt";
  Fd fd(::open(At(name).c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(WriteAll(fd.get(), "u"));
  ASSERT_EQ(fd.Close(), 0);
  EXPECT_EQ(Drive().DataOf(L"\\Grüße und 日本 ✓.txt"), "u");
  DIR* dir = ::opendir(At("").c_str());
  ASSERT_NE(dir, nullptr);
  bool listed = false;
  while (dirent* entry = ::readdir(dir)) listed |= name == entry->d_name;
  ::closedir(dir);
  EXPECT_TRUE(listed);
}

// ---- threads and unmounting -----------------------------------------------------

TEST_P(MountTest, ParallelWritersAndReadersKeepTheirOwnFiles) {
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  // Each worker touches only its own element and the vector does not grow, so no lock is needed.
  // The results are read after all threads have been joined.
  std::vector<int> failures(kWorkers, 0);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::string path = At("w" + std::to_string(w));
      // Every worker has its own letter and length: worker 2 writes 300002 times the letter c.
      // Bytes or sizes taken from another worker's file would therefore fail the comparison.
      std::string data(300000 + w, static_cast<char>('a' + w));
      for (int round = 0; round < 5; ++round) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (fd.get() < 0 || !WriteAll(fd.get(), data) || fd.Close() != 0) ++failures[w];
        // Reads the file back by name in the same round, right after close returned, so the new
        // content must already be visible to a fresh open.
        if (ReadWhole(path) != data) ++failures[w];
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failures, std::vector<int>(kWorkers, 0));
}

TEST_P(MountTest, UnmountEndsTheSessionAndRefusesWhileBusy) {
  Fd fd(::open(At("held").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_GE(fd.get(), 0);
  // Starts at a value that is not DOKAN_SUCCESS, so a result that was never filled in cannot pass
  // below.
  int mainResult = -99;
  EXPECT_EQ(mount_->Unmount(&mainResult), 170);  // ERROR_BUSY while a file is open
  // The refused unmount must leave the session working, so the open file still takes writes and
  // commits them.
  ASSERT_TRUE(WriteAll(fd.get(), "still served"));
  ASSERT_EQ(fd.Close(), 0);
  EXPECT_EQ(Drive().committed[L"\\held"], "still served");
  int unmounted = 170;
  // Only the busy result is tried again, for about two seconds at most; any other result ends the
  // loop and is checked below.
  for (int i = 0; i < 200 && unmounted == 170; ++i) {
    unmounted = mount_->Unmount(&mainResult);  // the release may still be on its way
    if (unmounted == 170) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(unmounted, 0);
  EXPECT_EQ(mainResult, DOKAN_SUCCESS);
  EXPECT_TRUE(HasCall("Unmount"));
  std::wstring never = L"/nonexistent-mount-point";
  // Code 87 is ERROR_INVALID_PARAMETER, the answer for a path where nothing is mounted.
  EXPECT_EQ(DokanUnmount(never.c_str()), 87);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, MountTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives the variants names that end in threads1 and threads4.
                           return "threads" + std::to_string(info.param);
                         });

// ---- mount points that cannot be used --------------------------------------------

TEST(MountPointTest, UnusableDirectoriesGiveMountPointError) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    // Where the mount tests are required to run, an unusable device is a failure; elsewhere it
    // only skips the test.
    if (TestMountMustWork()) FAIL() << "/dev/fuse is not usable";
    GTEST_SKIP() << "/dev/fuse is not usable here";
  }
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char pattern[] = "/tmp/nimbora-mp-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string base = pattern;
  std::string file = base + "/file";
  std::string full = base + "/full";
  ASSERT_EQ(Fd(::open(file.c_str(), O_WRONLY | O_CREAT, 0644)).Close(), 0);
  ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(Fd(::open((full + "/x").c_str(), O_WRONLY | O_CREAT, 0644)).Close(), 0);
  DOKAN_OPERATIONS ops = MemoryDriveOperations();
  // Three kinds of target: a name that does not exist, a regular file, and a directory that is not
  // empty.
  for (const std::string& target : {base + "/missing", file, full}) {
    SCOPED_TRACE(target);
    std::wstring wide(target.begin(), target.end());
    DOKAN_OPTIONS options{};
    options.Version = 600;
    options.ThreadCount = 1;
    // MountPoint only points into wide, so that string must live until DokanMain returns.
    options.MountPoint = wide.c_str();
    EXPECT_EQ(DokanMain(&options, &ops), DOKAN_MOUNT_POINT_ERROR);
  }
  // Here no mount point is set at all, and the result must be the same.
  DOKAN_OPTIONS none{};
  EXPECT_EQ(DokanMain(&none, &ops), DOKAN_MOUNT_POINT_ERROR);
  ::unlink((full + "/x").c_str());
  ::rmdir(full.c_str());
  ::unlink(file.c_str());
  ::rmdir(base.c_str());
}

}  // namespace

namespace {

// How long the kernel keeps attributes is a setting: with 0 every stat asks
// the drive, with the default a second stat within the second does not.
TEST(AttributeCacheTest, NimboraAttrTimeoutDecidesWhetherStatsReachTheDrive) {
  struct Case {
    const char* setting;
    size_t fewestCalls;  // each of the three stats asks at least once ...
    size_t mostCalls;    // ... or only the first does
  };
  // With "0" the three stats must cause at least three calls, and 100 is just a loose upper bound.
  // With the default, exactly one call is allowed.
  for (const Case& c : {Case{"0", 3, 100}, Case{nullptr, 1, 1}}) {
    SCOPED_TRACE(c.setting ? c.setting : "default");
    if (c.setting) {
      ::setenv("NIMBORA_ATTR_TIMEOUT", c.setting, 1);
    } else {
      ::unsetenv("NIMBORA_ATTR_TIMEOUT");
    }
    // The mount is made after the variable is set or cleared, and a new one for each case, so the
    // cases share no kernel cache.
    TestMount mount(1);
    REQUIRE_MOUNT(mount);
    TheMemoryDrive().Put(L"\\s", false, "x");
    struct stat st{};
    // The three stats follow each other directly, so with the default they fall well within one
    // second.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::stat(mount.At("s").c_str(), &st), 0);
    size_t calls = 0;
    for (const std::string& line : TheMemoryDrive().CallsSnapshot()) {
      // The comparison adds 1 for a matching line and 0 otherwise.
      calls += line == "GetFileInformation \\s";
    }
    EXPECT_GE(calls, c.fewestCalls);
    EXPECT_LE(calls, c.mostCalls);
  }
  ::unsetenv("NIMBORA_ATTR_TIMEOUT");
}

}  // namespace
