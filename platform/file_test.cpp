// The local file API against a real temporary directory: dispositions and the
// last error they leave, data and pointer calls, names (move, copy, delete,
// directories), listings, information and the error codes callers rely on.
#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/textcodec.h"

namespace fs = std::filesystem;

namespace {

// A fresh temporary directory is made for each test, the API is driven through wide paths into it,
// and the result is compared with what the standard library sees there. Put and Get use plain
// streams rather than the API under test, so a fault in CreateFileW or WriteFile cannot hide
// itself. Local and Wide name the same entry in the two forms the two sides need. Nearly every
// check on a failing call reads GetLastError right after that call, before another API call can
// change it.
class FileApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the trailing X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/nimbora-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // This runs even when an ASSERT has ended the test body early, so handles may leak in a failed
  // test but the directory does not.
  void TearDown() override { fs::remove_all(root_); }

  // The name may hold slashes ("d/inner") or be empty, which gives the directory itself with a
  // trailing slash.
  std::string Local(const std::string& name) const { return root_ + "/" + name; }
  std::wstring Wide(const std::string& name) const {
    return Utf8ToWideString(Local(name).c_str());
  }
  // The file is created or truncated. The temporary stream is destroyed at the end of the
  // statement, which flushes and closes it, so the bytes are on disk before the next API call.
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(Local(name), std::ios::binary) << bytes;
  }
  // A missing file and an empty one both give an empty string, so tests that care about absence
  // ask fs::exists.
  std::string Get(const std::string& name) const {
    std::ifstream in(Local(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string root_;
};

// ---- Dispositions -----------------------------------------------------------

struct DispositionCase {
  DWORD disposition;
  // When set, the file holds "old" before the call, which lets contentAfter tell a kept file from
  // a truncated one.
  bool exists;
  bool opens;
  DWORD lastError;          // after the call
  const char* contentAfter;  // nullptr: the file does not exist afterwards
};

// Each disposition runs once without and once with an existing file. The two that open or create
// regardless, CREATE_ALWAYS and OPEN_ALWAYS, succeed on an existing file and still leave
// ERROR_ALREADY_EXISTS, so a caller can learn from the last error whether the file is new.
TEST_F(FileApiTest, DispositionsOpenCreateTruncateAndReportExisting) {
  const DispositionCase cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  int n = 0;
  for (const DispositionCase& c : cases) {
    // Each row gets its own name (d0, d1, ...), so a file left by one row cannot alter the
    // starting state of the next.
    const std::string name = "d" + std::to_string(n++);
    if (c.exists) Put(name, "old");
    // The marker differs from every expected code, so rows expecting ERROR_SUCCESS pass only if
    // the call itself resets the last error.
    SetLastError(12345);
    HANDLE h = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           c.disposition, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(IsUsableHandle(h), c.opens) << "disposition " << c.disposition << " exists " << c.exists;
    EXPECT_EQ(GetLastError(), c.lastError) << "disposition " << c.disposition << " exists " << c.exists;
    if (IsUsableHandle(h)) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contentAfter == nullptr) {
      EXPECT_FALSE(fs::exists(Local(name))) << "disposition " << c.disposition;
    } else {
      EXPECT_EQ(Get(name), c.contentAfter) << "disposition " << c.disposition << " exists " << c.exists;
    }
  }
}

// A link is never followed when the caller asks so: a new file cannot take
// its name (the name is taken), and nothing is made where it points.
TEST_F(FileApiTest, ALinkThatIsNotFollowedTakesItsNameFromANewFile) {
  // The link dangles on purpose: an open that followed it with a creating disposition would make
  // "target" beside the link, and the fs::exists check below would see it.
  ASSERT_EQ(::symlink("target", Local("link").c_str()), 0);
  // CREATE_NEW fails because the name is taken, as with a plain file. The other two accept an
  // existing name, so they get as far as the link itself and refuse it with a different code.
  const struct {
    DWORD disposition;
    uint32_t lastError;
  } cases[] = {{CREATE_NEW, ERROR_FILE_EXISTS}, {OPEN_EXISTING, ERROR_INVALID_NAME}, {OPEN_ALWAYS, ERROR_INVALID_NAME}};
  for (const auto& c : cases) {
    HANDLE h = CreateFileW(Wide("link").c_str(), GENERIC_READ | GENERIC_WRITE, 0, c.disposition, FILE_FLAG_OPEN_REPARSE_POINT);
    EXPECT_FALSE(IsUsableHandle(h)) << "disposition " << c.disposition;
    EXPECT_EQ(GetLastError(), c.lastError) << "disposition " << c.disposition;
    EXPECT_FALSE(fs::exists(Local("target"))) << "disposition " << c.disposition;
  }
}

// POSIX reports ENOENT both for a missing file and for a missing parent directory. Callers need
// the two apart, so a missing "nodir" must give ERROR_PATH_NOT_FOUND for opening and for creating
// alike.
TEST_F(FileApiTest, OpenFailuresTellMissingFileFromMissingPath) {
  HANDLE h = CreateFileW(Wide("nodir/file").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  h = CreateFileW(Wide("nodir/file").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Valid dispositions run from 1 to 5, so 0 here and 6 below sit just outside both ends. "x" does
  // not exist, so the expected code also shows that the argument is judged before the file is
  // looked up.
  h = CreateFileW(Wide("x").c_str(), GENERIC_READ, 0, 0, 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  h = CreateFileW(Wide("x").c_str(), GENERIC_READ, 0, 6, 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Put("ro", "r");
  h = CreateFileW(Wide("ro").c_str(), GENERIC_READ, 0, TRUNCATE_EXISTING, 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // truncating needs write access
  // The content must survive, so the refusal has to come before anything is truncated.
  EXPECT_EQ(Get("ro"), "r");
}

TEST_F(FileApiTest, DirectoriesOpenOnlyWithBackupSemantics) {
  fs::create_directory(Local("dir"));
  HANDLE h = CreateFileW(Wide("dir").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // With the flag that permits directories, CREATE_NEW still fails, because a directory takes the
  // name just as a file would.
  h = CreateFileW(Wide("dir").c_str(), GENERIC_READ, FILE_SHARE_READ, CREATE_NEW,
                  FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  h = CreateFileW(Wide("dir").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(IsUsableHandle(h));
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // A directory reports size 0, whatever size stat gives for it.
  EXPECT_EQ(info.nFileSizeLow, 0u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileApiTest, ReadOnlyAttributeAndDeleteOnClose) {
  // The attribute applies to later opens: the handle that creates the file still gets write
  // access.
  HANDLE h = CreateFileW(Wide("ro").c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(IsUsableHandle(h));
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(Wide("ro").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(SetFileAttributesW(Wide("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
  // FILE_ATTRIBUTE_NORMAL is compared for equality because it stands for "no other attribute" and
  // is not combined with others.
  EXPECT_EQ(GetFileAttributesW(Wide("ro").c_str()), FILE_ATTRIBUTE_NORMAL);

  // The name stays visible while the handle is open and goes away in CloseHandle, which is why
  // existence is checked on both sides of the close.
  h = CreateFileW(Wide("gone").c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_TRUE(IsUsableHandle(h));
  EXPECT_TRUE(fs::exists(Local("gone")));
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(Local("gone")));
}

TEST_F(FileApiTest, WidePathsAreUtf8OnDisk) {
  // The last part is written as wide code points and not passed through Wide, so the expected
  // bytes below test the encoding done by CreateFileW: U+00E9 becomes the two bytes c3 a9, and
  // U+65E5 the three bytes e6 97 a5.
  const std::wstring name = Utf8ToWideString(root_.c_str()) + L"/caf\u00e9-\u65e5";
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(root_ + "/caf\xc3\xa9-\xe6\x97\xa5"));
}

// ---- Data and pointer ---------------------------------------------------------

TEST_F(FileApiTest, ReadWriteAtThePointerAndPositioned) {
  HANDLE h = CreateFileW(Wide("data").c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &count));
  EXPECT_EQ(count, 11u);
  int64_t position = -1;
  // The file has 11 bytes, so 5 back from the end is offset 6, where "world" starts.
  ASSERT_TRUE(SetFilePointerEx(h, -5, &position, FILE_END));
  EXPECT_EQ(position, 6);
  char buffer[32] = {};
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, count), "world");
  // At the end: success with 0 bytes.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);

  // Positioned calls leave the pointer where it was.
  ASSERT_TRUE(WriteFileAt(h, "J", 1, 0, &count));
  ASSERT_TRUE(ReadFileAt(h, buffer, 5, 0, &count));
  EXPECT_EQ(std::string(buffer, count), "Jello");
  ASSERT_TRUE(SetFilePointerEx(h, 0, &position, FILE_CURRENT));
  // The pointer was at 11 after the reads (6 plus 5 bytes, then 0). The positioned write and read
  // at offset 0 must not have moved it.
  EXPECT_EQ(position, 11);

  // Past the end is allowed; writing there leaves a zero-filled gap.
  ASSERT_TRUE(SetFilePointerEx(h, 3, &position, FILE_END));
  ASSERT_TRUE(WriteFile(h, "!", 1, &count));
  // The pointer went to 11 + 3 = 14, so the one-byte write makes the file 15 bytes long with zeros
  // at 11 to 13. The explicit length is needed because a string built from the literal alone would
  // stop at the first zero. Reading through a second stream while the handle is open also shows
  // that the write was not held back in a buffer.
  EXPECT_EQ(Get("data"), std::string("Jello world\0\0\0!", 15));

  // Before the start is not.
  EXPECT_FALSE(SetFilePointerEx(h, -1, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // Only the three methods FILE_BEGIN, FILE_CURRENT and FILE_END exist, so 7 is an argument error
  // and not a seek error.
  EXPECT_FALSE(SetFilePointerEx(h, 0, nullptr, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(FileApiTest, SetEndOfFileCutsAndExtendsAtThePointer) {
  Put("cut", "0123456789");
  HANDLE h = CreateFileW(Wide("cut").c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  ASSERT_TRUE(SetFilePointerEx(h, 4, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  int64_t size = -1;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 4);
  ASSERT_TRUE(SetFilePointerEx(h, 6, nullptr, FILE_BEGIN));
  // The file was cut to 4 bytes, and the pointer at 6 now extends it by two. These come back as
  // zeros: the "45" that once stood there is gone.
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(Get("cut"), std::string("0123\0\0", 6));
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);

  // Through a read-only handle both fail with the access error.
  h = CreateFileW(Wide("cut").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  EXPECT_FALSE(SetEndOfFile(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Preset to a nonzero value, so the check below shows that a failed write stores 0 in the count.
  DWORD count = 99;
  EXPECT_FALSE(WriteFile(h, "x", 1, &count));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(count, 0u);
  CloseHandle(h);
}

TEST_F(FileApiTest, AppendOnlyAccessWritesAtTheEnd) {
  Put("log", "abc");
  HANDLE h = CreateFileW(Wide("log").c_str(), FILE_APPEND_DATA, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  // The pointer is moved to the start so that the result tells the two behaviours apart: a write
  // at the pointer would leave "def", an append leaves "abcdef".
  ASSERT_TRUE(SetFilePointerEx(h, 0, nullptr, FILE_BEGIN));
  DWORD count;
  ASSERT_TRUE(WriteFile(h, "def", 3, &count));
  CloseHandle(h);
  EXPECT_EQ(Get("log"), "abcdef");
}

// The 32-bit forms split 64-bit positions and sizes in halves; a sparse file
// of 5 GiB costs no disk space.
TEST_F(FileApiTest, ThirtyTwoBitFormsSplitLargePositions) {
  HANDLE h = CreateFileW(Wide("sparse").c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  // The operand is made 64-bit before the shift, since 5 << 30 overflows an int. The value is 4
  // GiB + 1 GiB, so its high half is 1 and its low half is 1073741824.
  const int64_t fiveGiB = int64_t{5} << 30;
  ASSERT_TRUE(SetFilePointerEx(h, fiveGiB, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(h, &high), static_cast<DWORD>(fiveGiB));
  EXPECT_EQ(high, 1u);
  // A low half with all bits set can be a real size as well as the failure value, so callers tell
  // the two apart by the last error. Success therefore has to clear it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // The high half goes in and out: 1 here with a low distance of 16 asks for 4294967296 + 16, and
  // the call writes the high half of the new position back.
  LONG distanceHigh = 1;
  EXPECT_EQ(SetFilePointer(h, 16, &distanceHigh, FILE_BEGIN), 16u);
  EXPECT_EQ(distanceHigh, 1);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  int64_t position = 0;
  ASSERT_TRUE(SetFilePointerEx(h, 0, &position, FILE_CURRENT));
  EXPECT_EQ(position, (int64_t{1} << 32) + 16);

  // Without a high half the distance is a signed 32-bit value.
  EXPECT_EQ(SetFilePointer(h, -16, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  // From 4 GiB + 16, going back 16 lands exactly on 4 GiB, with low half 0 and high half 1.
  // Returning 0 would look like the start of the file, so the call has to report failure instead.
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);  // the new position has no 32-bit form
  // Read as unsigned, -1 would be a valid offset just below 4 GiB. The negative seek error shows
  // that the sign is kept.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(h);
}

TEST_F(FileApiTest, UnusableHandlesFailWithInvalidHandle) {
  DWORD count;
  char byte;
  // The cast gives both list elements the type HANDLE; with a bare nullptr the list's type could
  // not be deduced.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, &byte, 1, &count));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Cleared again so that the code left by ReadFile cannot satisfy the check on CloseHandle.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int64_t size;
    EXPECT_FALSE(GetFileSizeEx(h, &size));
  }
}

// ---- Names ----------------------------------------------------------------------

TEST_F(FileApiTest, MoveWithoutReplaceRefusesAnExistingTargetWith183) {
  Put("temp", "new bytes");
  Put("content", "old bytes");
  // A plain POSIX rename would silently replace "content". The move must refuse instead and leave
  // both files as they were, which the two content checks confirm.
  EXPECT_FALSE(MoveFileW(Wide("temp").c_str(), Wide("content").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Get("temp"), "new bytes");
  EXPECT_EQ(Get("content"), "old bytes");

  EXPECT_TRUE(MoveFileExW(Wide("temp").c_str(), Wide("content").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get("content"), "new bytes");
  EXPECT_FALSE(fs::exists(Local("temp")));

  EXPECT_TRUE(MoveFileW(Wide("content").c_str(), Wide("moved").c_str()));
  EXPECT_EQ(Get("moved"), "new bytes");
  // Here the source is missing, since it was moved just above. In the next move the source exists
  // but the target's directory does not, and the two cases give different codes.
  EXPECT_FALSE(MoveFileW(Wide("content").c_str(), Wide("again").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileW(Wide("moved").c_str(), Wide("nodir/x").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Eight threads race to give their own file the same name. Testing for the target and then
// renaming would let several threads pass the test before any of them renames, so the refusal to
// replace has to be one atomic step.
TEST_F(FileApiTest, ConcurrentMovesOfTheSameContentLeaveOneWinner) {
  const int kMovers = 8;
  for (int i = 0; i < kMovers; ++i) Put("t" + std::to_string(i), "same content");
  std::atomic<int> moved{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kMovers; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the counters are shared by reference and are atomic.
    threads.emplace_back([&, i] {
      if (MoveFileW(Wide("t" + std::to_string(i)).c_str(), Wide("target").c_str())) {
        ++moved;
      } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Only the expected refusal is counted, so a mover that fails for another reason leaves
        // the total short of 7. This needs a last error kept per thread, or one mover could read
        // another's code.
        ++refused;
      }
    });
  }
  // The threads hold references to the counters and to the fixture, so they must all finish before
  // the counts are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(refused, kMovers - 1);
  EXPECT_EQ(Get("target"), "same content");
}

TEST_F(FileApiTest, MoveAcrossFileSystemsCopiesWhenAllowed) {
  // /dev/shm is a tmpfs; skip where it shares the device with the temp folder.
  char pattern[] = "/dev/shm/nimbora-file-XXXXXX";
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string other = pattern;
  struct stat a, b;
  ASSERT_EQ(stat(root_.c_str(), &a), 0);
  ASSERT_EQ(stat(other.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) {
    // TearDown removes only root_, so this second directory has to be deleted by hand on each way
    // out that the test controls.
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  Put("far", "travels");
  const std::wstring target = Utf8ToWideString((other + "/far").c_str());
  // Without flags, MoveFileExW may not fall back to copying, so a change of device is an error.
  // MoveFileW below makes the same move and succeeds by copying and deleting the source.
  EXPECT_FALSE(MoveFileExW(Wide("far").c_str(), target.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  std::ofstream(other + "/taken") << "kept";
  const std::wstring taken = Utf8ToWideString((other + "/taken").c_str());
  // Permission to copy is not permission to replace: the existing target is refused with the same
  // code as on a single file system.
  EXPECT_FALSE(MoveFileW(Wide("far").c_str(), taken.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileW(Wide("far").c_str(), target.c_str()));
  EXPECT_FALSE(fs::exists(Local("far")));
  std::ifstream in(other + "/far");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "travels");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(other)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"far", "taken"}));  // no partial copy left behind
  fs::remove_all(other);
}

TEST_F(FileApiTest, CopyWithoutOverwriteGives80AndKeepsTheTarget) {
  Put("src", "source bytes");
  Put("dst", "existing");
  // The last argument asks for failure if the target exists. A refused copy gives
  // ERROR_FILE_EXISTS where a refused move gives ERROR_ALREADY_EXISTS, and callers may test for
  // either, so the two must not be merged.
  EXPECT_FALSE(CopyFileW(Wide("src").c_str(), Wide("dst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Get("dst"), "existing");
  EXPECT_TRUE(CopyFileW(Wide("src").c_str(), Wide("dst").c_str(), FALSE));
  EXPECT_EQ(Get("dst"), "source bytes");
  EXPECT_TRUE(CopyFileW(Wide("src").c_str(), Wide("fresh").c_str(), TRUE));
  EXPECT_EQ(Get("fresh"), "source bytes");
  EXPECT_EQ(Get("src"), "source bytes");
  EXPECT_FALSE(CopyFileW(Wide("nothing").c_str(), Wide("x").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFileW(Wide("src").c_str(), Wide("nodir/x").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The full listing shows that neither the successful copies nor the failed ones left a temporary
  // or empty file behind.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"src", "dst", "fresh"}));
}

TEST_F(FileApiTest, DirectoryCreationAndRemovalCodes) {
  EXPECT_TRUE(CreateDirectoryW(Wide("d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(Wide("d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  Put("f", "x");
  EXPECT_FALSE(CreateDirectoryW(Wide("f").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // a file of that name counts too
  EXPECT_FALSE(CreateDirectoryW(Wide("none/d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  Put("d/inner", "x");
  EXPECT_FALSE(RemoveDirectoryW(Wide("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Each removal call refuses the other kind of entry with its own code: a file given to
  // RemoveDirectoryW gives ERROR_DIRECTORY, and a directory given to DeleteFileW gives
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectoryW(Wide("f").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileW(Wide("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileW(Wide("d/inner").c_str()));
  EXPECT_FALSE(DeleteFileW(Wide("d/inner").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(Wide("d").c_str()));
  EXPECT_EQ(GetFileAttributesW(Wide("d").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- Listings ------------------------------------------------------------------

std::set<std::wstring> ListNames(const std::wstring& pattern, DWORD* error) {
  // A set, because the order of directory entries is not fixed. The error passed back is either
  // why the search could not start, with no names, or what ended it.
  std::set<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return names;
  }
  // Bounds the loop at 1000 names, so a listing that never ends fails its test instead of hanging
  // it.
  int guard = 0;
  do {
    names.insert(data.cFileName);
  } while (FindNextFileW(find, &data) && ++guard < 1000);
  *error = GetLastError();
  // The search is closed only after the last error has been stored, since closing may change it.
  FindClose(find);
  return names;
}

TEST_F(FileApiTest, ListingsMatchMasksAndEndWithNoMoreFiles) {
  Put("a.txt", "12345");
  Put("b.txt", "");
  Put("readme", "");
  fs::create_directory(Local("sub"));
  DWORD error = 0;
  EXPECT_EQ(ListNames(Wide("*"), &error),
            (std::set<std::wstring>{L".", L"..", L"a.txt", L"b.txt", L"readme", L"sub"}));
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
  // "*.*" matches every name, even those without a dot such as "readme" and "sub", so the count
  // equals that of "*" including "." and "..".
  EXPECT_EQ(ListNames(Wide("*.*"), &error).size(), 6u);
  EXPECT_EQ(ListNames(Wide("*.txt"), &error), (std::set<std::wstring>{L"a.txt", L"b.txt"}));
  EXPECT_EQ(ListNames(Wide("?.txt"), &error), (std::set<std::wstring>{L"a.txt", L"b.txt"}));
  EXPECT_EQ(ListNames(Wide("read*e"), &error), (std::set<std::wstring>{L"readme"}));
  EXPECT_EQ(ListNames(Wide("readme"), &error), (std::set<std::wstring>{L"readme"}));
  // When nothing matches, the search fails at FindFirstFileW with ERROR_FILE_NOT_FOUND. It does
  // not open and then end with ERROR_NO_MORE_FILES, which is kept for listings that had at least
  // one entry.
  EXPECT_TRUE(ListNames(Wide("*.doc"), &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(ListNames(Wide("missing/*"), &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  // "a.txt" exists but is a file, so this differs from the missing folder above.
  EXPECT_TRUE(ListNames(Wide("a.txt/*"), &error).empty());
  EXPECT_EQ(error, ERROR_DIRECTORY);
}

TEST_F(FileApiTest, ListingEntriesCarryAttributesAndSize) {
  Put("a.txt", "12345");
  fs::create_directory(Local("sub"));
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Wide("*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // Counts the two entries of interest, because the checks inside the loop would pass unnoticed if
  // neither name turned up.
  int seen = 0;
  do {
    std::wstring name = data.cFileName;
    if (name == L"a.txt") {
      EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
      EXPECT_EQ(data.nFileSizeLow, 5u);
      EXPECT_EQ(data.nFileSizeHigh, 0u);
      // A FILETIME counts 100 ns steps from 1601, and its low half wraps after about 429 seconds,
      // so any present-day time has a nonzero high half.
      EXPECT_GT(data.ftLastWriteTime.dwHighDateTime, 0u);
      ++seen;
    } else if (name == L"sub") {
      EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
      ++seen;
    }
  } while (FindNextFileW(find, &data));
  EXPECT_TRUE(FindClose(find));
  EXPECT_EQ(seen, 2);
}

// ---- Information -------------------------------------------------------------

TEST(FileTime, ConvertsAtTheReferencePoints) {
  FILETIME epoch = FileTimeFromUnix(0, 0);
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ((uint64_t{epoch.dwHighDateTime} << 32) | epoch.dwLowDateTime, FILETIME_UNIX_EPOCH);
  // 2012-01-01 00:00:00 UTC
  FILETIME t2012 = FileTimeFromUnix(1325376000, 0);
  EXPECT_EQ((uint64_t{t2012.dwHighDateTime} << 32) | t2012.dwLowDateTime,
            1325376000ULL * 10000000ULL + FILETIME_UNIX_EPOCH);
  int64_t seconds = 0, nanoseconds = 0;
  // The nanoseconds are a multiple of 100, here 1234567 steps, so nothing is lost in the round
  // trip.
  UnixFromFileTime(FileTimeFromUnix(1700000000, 123456700), &seconds, &nanoseconds);
  EXPECT_EQ(seconds, 1700000000);
  EXPECT_EQ(nanoseconds, 123456700);
  // This is half a second before the Unix epoch. Seconds must round down to -1 with a positive
  // remainder of 500000000; rounding toward zero would give 0 and a negative remainder.
  UnixFromFileTime(FileTimeFromUnix(-1, 500000000), &seconds, &nanoseconds);
  EXPECT_EQ(seconds, -1);
  EXPECT_EQ(nanoseconds, 500000000);
}

TEST_F(FileApiTest, TimesAndInformationOfAnOpenFile) {
  Put("t", "abc");
  HANDLE h = CreateFileW(Wide("t").c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  const FILETIME written = FileTimeFromUnix(1325376000, 0);
  // One second later than the write time, so the low halves differ by 10000000 steps and swapped
  // arguments would be noticed.
  const FILETIME accessed = FileTimeFromUnix(1325376001, 0);
  ASSERT_TRUE(SetFileTime(h, nullptr, &accessed, &written));
  FILETIME a, w, c;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(w.dwLowDateTime, written.dwLowDateTime);
  EXPECT_EQ(w.dwHighDateTime, written.dwHighDateTime);
  EXPECT_EQ(a.dwLowDateTime, accessed.dwLowDateTime);
  // A null time keeps its value.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &accessed));
  // GetFileTime also accepts null for the times the caller does not want.
  ASSERT_TRUE(GetFileTime(h, nullptr, &a, nullptr));
  EXPECT_EQ(a.dwLowDateTime, accessed.dwLowDateTime);

  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(info.nFileSizeLow, 3u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  struct stat st;
  ASSERT_EQ(stat(Local("t").c_str(), &st), 0);
  // The index is the inode number; its low 32 bits are compared here, hence the cast.
  EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(st.st_ino));
  CloseHandle(h);
}

TEST_F(FileApiTest, DiskFreeSpaceOfTheVolume) {
  ULONGLONG available = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(Wide("").c_str(), &available, &total, &free));
  EXPECT_GT(total, 0u);
  // Space available to the caller can be smaller than the free space, because a file system may
  // reserve blocks, so only the order of the three values is checked.
  EXPECT_LE(available, free);
  EXPECT_LE(free, total);
  // All three outputs are optional, and the call still succeeds when none is wanted.
  EXPECT_TRUE(GetDiskFreeSpaceExW(Wide("").c_str(), nullptr, nullptr, nullptr));
  EXPECT_FALSE(GetDiskFreeSpaceExW(Wide("missing/dir").c_str(), &available, &total, &free));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
