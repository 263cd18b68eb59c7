// The call trace and the log lines with debugging on (/d), against the real
// version server: the listing's BEGIN line and the tab line of the next
// listing on the same open, a rename's line, a failed read's log line, and
// silence with debugging off.
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "mybase/debuglog.h"
#include "svr_src/drive_operations.h"
#include "tests/drive/drive_fixture.h"
#include "tests/support/temp_dir.h"

namespace drive_test {
namespace {

using nimbora_test::ReadFileBytes;

// Discards every entry it is handed; the tests look only at return codes and trace output.
int ListCallback(PWIN32_FIND_DATAW, PDOKAN_FILE_INFO) { return 0; }

class TraceTest : public DriveTest {
 protected:
  // The debug switch is not part of the fixture and outlives a test. An ASSERT that fails leaves
  // the test before its CloseDebugFile, so debugging is switched off here to keep it out of the
  // next test.
  void TearDown() override {
    OpenDebugFile(false, nullptr);
    DriveTest::TearDown();
  }
  std::string TracePath() { return temp_.Sub("trace.txt"); }
  // The last digits of the calling thread's kernel id, without padding: 12345 gives 45 and 12305
  // gives 5. It must run on the thread that made the traced calls, or the tag will not match.
  static int ThreadTag() { return static_cast<int>(syscall(SYS_gettid) % 100); }
};

TEST_F(TraceTest, ListingsAndRenamesAreTracedOnConsoleAndFile) {
  ASSERT_EQ(CreateNew(L"\\sync\\old.txt"), 0);
  const std::string traceFile = TracePath();
  const std::wstring tracePath(traceFile.begin(), traceFile.end());
  OpenDebugFile(true, tracePath.c_str());
  testing::internal::CaptureStdout();

  Open listing;
  listing.info.ProcessId = 4242;
  listing.info.IsDirectory = 1;
  ASSERT_EQ(SyncFindFiles(L"\\sync", ListCallback, &listing.info), 0);
  // The same listing.info is passed again, so this call has to give the tab line instead of a
  // second BEGIN.
  ASSERT_EQ(SyncFindFiles(L"\\sync", ListCallback, &listing.info), 0);
  SyncCloseFile(L"\\sync", &listing.info);

  Open rename;
  rename.info.ProcessId = 77;
  ASSERT_EQ(SyncMoveFile(L"\\sync\\old.txt", L"\\sync\\new.txt", FALSE, &rename.info), 0);
  SyncCloseFile(L"\\sync\\old.txt", &rename.info);

  // Reads, writes and other operations write no trace line.
  ASSERT_EQ(WriteAt(L"\\sync\\new.txt", "abc", 0), 0);
  EXPECT_EQ(ReadAll(L"\\sync\\new.txt"), "abc");

  std::string console = testing::internal::GetCapturedStdout();
  CloseDebugFile();

  const int tag = ThreadTag();
  // The number in brackets is the length of the path: a backslash and four letters make 5, and the
  // longer path below makes 13. OpenNumber is read after SyncCloseFile, so closing must leave it
  // in place.
  const std::string begin = "BEGIN:In SyncFindFiles: file='\\sync'(5), id=4242:" +
                            std::to_string(tag) + ", idx=" +
                            std::to_string(listing.info.OpenNumber) + ", dir=1";
  const std::string again = "\tIn SyncFindFiles: file='\\sync'(5), id=4242:" +
                            std::to_string(tag) + ", idx=" +
                            std::to_string(listing.info.OpenNumber) + ", dir=1";
  // The rename has an Open of its own, so its line starts with BEGIN again.
  const std::string moved = "BEGIN:In SyncMoveFile: file='\\sync\\old.txt'(13), id=77:" +
                            std::to_string(tag) + ", idx=" +
                            std::to_string(rename.info.OpenNumber) + ", dir=0";
  // Whole outputs are compared, so one extra line from the write or the read fails the test too.
  // The file ends its lines with CR LF, the console with LF alone.
  EXPECT_EQ(ReadFileBytes(TracePath()), begin + "\r\n" + again + "\r\n" + moved + "\r\n");
  EXPECT_EQ(console, begin + "\n" + again + "\n" + moved + "\n");
}

TEST_F(TraceTest, FailedReadWritesItsLogLineWithThePrefix) {
  ASSERT_EQ(CreateNew(L"\\sync\\f.txt"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\f.txt", "some bytes", 0), 0);
  // The content file turns into one whose reads fail with an I/O error.
  std::string content = ContentFile(Sha1Of("some bytes"));
  // The name has to be free before symlink can take it. /proc/self/mem opens normally, but a read
  // at offset 0 hits an unmapped address and fails with EIO, so the open succeeds and only the
  // read fails.
  ASSERT_EQ(unlink(content.c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/mem", content.c_str()), 0);

  const std::string traceFile = TracePath();
  const std::wstring tracePath(traceFile.begin(), traceFile.end());
  OpenDebugFile(true, tracePath.c_str());
  testing::internal::CaptureStderr();
  Open open;
  open.info.ProcessId = 99;
  ASSERT_EQ(Create(open, L"\\sync\\f.txt", OPEN_EXISTING), 0);
  char buffer[64];
  // Starts at a value other than 0, so the check below proves that the failed read resets it.
  DWORD got = 7;
  int result = SyncReadFile(L"\\sync\\f.txt", buffer, sizeof buffer, &got, 0, &open.info);
  Finish(open, L"\\sync\\f.txt");
  std::string console = testing::internal::GetCapturedStderr();
  CloseDebugFile();

  ASSERT_LT(result, 0);
  EXPECT_EQ(got, 0u);
  // The text is matched literally, the number after "line" included, so a change to what the log
  // reports there must be made here too. The error is printed positive while the call returns it
  // negated.
  const std::string line = "In func 'SyncReadFile', line 446: \tReadFile error=" +
                           std::to_string(-result) + ", buflen=64, readlen=0: " +
                           std::to_string(open.info.OpenNumber) + "--\\sync\\f.txt:123, 99";
  EXPECT_EQ(ReadFileBytes(TracePath()), line + "\r\n");
  EXPECT_EQ(console, line + "\n");
}

TEST_F(TraceTest, NothingIsWrittenWithDebuggingOff) {
  OpenDebugFile(false, nullptr);
  ASSERT_EQ(CreateNew(L"\\sync\\q.txt"), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Open listing;
  ASSERT_EQ(SyncFindFiles(L"\\sync", ListCallback, &listing.info), 0);
  SyncCloseFile(L"\\sync", &listing.info);
  Open rename;
  ASSERT_EQ(SyncMoveFile(L"\\sync\\q.txt", L"\\sync\\r.txt", FALSE, &rename.info), 0);
  SyncCloseFile(L"\\sync\\q.txt", &rename.info);
  Open read;
  char buffer[8];
  DWORD got = 0;
  ASSERT_EQ(Create(read, L"\\sync\\r.txt", OPEN_EXISTING), 0);
  // EXPECT rather than ASSERT: after a wrong result the test still closes the open and ends both
  // captures.
  EXPECT_EQ(SyncReadFile(L"\\sync\\r.txt", buffer, sizeof buffer, &got, -5, &read.info), -131)
      << "a negative offset fails, silently";
  Finish(read, L"\\sync\\r.txt");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Checked after the close, so it shows that nothing is left in Context once the open has ended.
  EXPECT_EQ(listing.info.Context, 0u);
}

}  // namespace
}  // namespace drive_test
