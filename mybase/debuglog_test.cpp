// The debug state: the file's CRLF line ends, the flag gating log lines, the
// trace writer's two destinations and ConsolePrint's 'Y' rule.
#include "mybase/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/textcodec.h"

namespace fs = std::filesystem;

namespace {

// Sends one standard stream into a temporary file for the life of the object.
class Capture {
 public:
  // Works on the descriptor, not the FILE, so the code under test keeps using the stream it knows.
  // Text still buffered from before is flushed first, or it would end up in the capture.
  Capture(FILE* stream, int fd) : stream_(stream), fd_(fd) {
    std::fflush(stream_);
    file_ = std::tmpfile();
    // The duplicate is the only way back to the real target once dup2 has replaced the descriptor.
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~Capture() {
    Restore();
    std::fclose(file_);
  }
  // Ends the capture: later output goes to the real stream again, and a second call returns the
  // same text.
  std::string Text() {
    Restore();
    // The redirected descriptor shares its offset with file_, which therefore stands at the end of
    // the captured text.
    std::rewind(file_);
    std::string text;
    int c;
    while ((c = std::fgetc(file_)) != EOF) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void Restore() {
    // Text and the destructor both come here; -1 marks the work as done, so the saved descriptor
    // is not closed twice.
    if (saved_ < 0) return;
    // The flush must come before dup2, or text still in the buffer would escape to the real
    // stream.
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  FILE* stream_;
  int fd_;
  FILE* file_;
  int saved_;
};

// Gives each test a directory of its own and resets the debug state afterwards, since that state
// is shared by the whole process.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbora-debuglog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/trace.txt";
    widePath_ = Utf8ToWideString(path_.c_str());
  }
  void TearDown() override {
    CloseDebugFile();
    // CloseDebugFile leaves the flag as it was, so this call turns it off for the next test.
    OpenDebugFile(false, nullptr);
    fs::remove_all(dir_);
  }
  // Reads through a separate stream, so it sees only what the debug stream has already flushed or
  // closed.
  std::string FileText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
  std::string path_;
  std::wstring widePath_;
};

TEST_F(DebugLogTest, FlagOffWritesNothingAnywhere) {
  EXPECT_EQ(OpenDebugFile(false, widePath_.c_str()), 0);
  EXPECT_FALSE(DebugEnabled());
  EXPECT_EQ(DebugFile(), nullptr);
  Capture err(stderr, STDERR_FILENO);
  DEBUG_LOG_A("narrow %d\n", 1);
  DEBUG_LOG_W(L"wide %d\n", 2);
  EXPECT_EQ(err.Text(), "");
  // The path was valid, so its absence shows that a cleared flag stops the open itself, not just
  // the writing.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DebugLogTest, LogLinesReachTheFileFlushedWithCrLf) {
  EXPECT_EQ(OpenDebugFile(true, widePath_.c_str()), 0);
  ASSERT_NE(DebugFile(), nullptr);
  EXPECT_EQ(std::wstring(DebugFilePath()), widePath_);
  Capture err(stderr, STDERR_FILENO);
  DebugLogA("l_GetFileSizeAHash", 294, "size error = %d\n", 5);
  DebugLogW("SyncGetDiskFreeSpace", 1178, L"Get space of '%ls' failure, err=%d\n", L"/v\u00e9", 3);
  // Read while the file is still open: each line was flushed.
  EXPECT_EQ(FileText(),
            "In func 'l_GetFileSizeAHash', line 294: size error = 5\r\n"
            "In func 'SyncGetDiskFreeSpace', line 1178: Get space of '/v\xc3\xa9' failure, err=3\r\n");
  // Standard error keeps the bare "\n": the conversion belongs to the debug file's stream alone.
  EXPECT_EQ(err.Text(),
            "In func 'l_GetFileSizeAHash', line 294: size error = 5\n"
            "In func 'SyncGetDiskFreeSpace', line 1178: Get space of '/v\xc3\xa9' failure, err=3\n");
}

// A file that was there already (someone else's, perhaps) is appended to,
// never cut; a symbolic link is not followed, and neither its target nor a
// pipe is written.
TEST_F(DebugLogTest, AnExistingFileIsAppendedToAndLinksAreNotFollowed) {
  // The unnamed stream is destroyed at the end of the statement, so its text is on disk before the
  // debug file opens.
  std::ofstream(path_) << "earlier lines stay\n";
  ASSERT_EQ(OpenDebugFile(true, widePath_.c_str()), 0);
  ASSERT_NE(DebugFile(), nullptr);
  TraceWrite(true, "appended\n");
  CloseDebugFile();
  // The earlier line keeps its bare "\n", because only newly written text passes through the sink.
  EXPECT_EQ(FileText(), "earlier lines stay\nappended\r\n");

  const std::string target = dir_ + "/precious";
  std::ofstream(target) << "must not change";
  const std::string link = dir_ + "/link.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The three fail for different reasons: the link is not followed, the pipe has no reader for a
  // non-blocking open, and a directory cannot be opened for writing. A blocking open would hang
  // the test on the pipe.
  for (const std::string& path : {link, fifo, dir_}) {
    const std::wstring wide = Utf8ToWideString(path.c_str());
    EXPECT_EQ(OpenDebugFile(true, wide.c_str()), 0);
    EXPECT_EQ(DebugFile(), nullptr) << path;
    CloseDebugFile();
  }
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "must not change");

  // A file it makes is its user's alone.
  const std::string fresh = dir_ + "/fresh.txt";
  const std::wstring wideFresh = Utf8ToWideString(fresh.c_str());
  ASSERT_EQ(OpenDebugFile(true, wideFresh.c_str()), 0);
  ASSERT_NE(DebugFile(), nullptr);
  CloseDebugFile();
  struct stat info;
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  // The mask 077 picks the group and other bits, which mode 0600 leaves clear under any umask.
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(DebugLogTest, TraceLinesGoToStandardOutputAndTheFile) {
  ASSERT_EQ(OpenDebugFile(true, widePath_.c_str()), 0);
  Capture out(stdout, STDOUT_FILENO);
  TraceWriteW(true, L"%lsIn %ls: file='%ls'(%d)\n", L"BEGIN:", L"SyncFindFiles", L"\\sync", 5);
  TraceWriteConsoleW(L"console only\n");
  TraceWriteFileW(false, L"file only\n");
  TraceWrite(false, "\tnarrow %s\n\n", "FAIL");
  // Two of the file's lines were written without a flush; closing brings them to disk before
  // FileText reads.
  CloseDebugFile();
  EXPECT_EQ(out.Text(), "BEGIN:In SyncFindFiles: file='\\sync'(5)\nconsole only\n\tnarrow FAIL\n\n");
  EXPECT_EQ(FileText(),
            "BEGIN:In SyncFindFiles: file='\\sync'(5)\r\nfile only\r\n\tnarrow FAIL\r\n\r\n");
}

TEST_F(DebugLogTest, UnopenableOrOverlongPathLeavesNoFileButConsoleCopies) {
  // Opening creates the file but not its parent directories, so this path fails although its
  // length may be fine.
  const std::wstring missingDir = widePath_ + L".d/x/trace.txt";
  EXPECT_EQ(OpenDebugFile(true, missingDir.c_str()), 0);
  EXPECT_TRUE(DebugEnabled());
  EXPECT_EQ(DebugFile(), nullptr);
  Capture err(stderr, STDERR_FILENO);
  DEBUG_LOG_A("still shown\n");
  // Searches rather than compares, because the prefix holds this test's own line number, which
  // shifts with edits.
  EXPECT_NE(err.Text().find("still shown\n"), std::string::npos);

  // The last name alone has 300 characters, so the path is over the 260 limit wherever the
  // directory lies.
  const std::wstring overlong = Utf8ToWideString(dir_.c_str()) + L"/" + std::wstring(300, L'n');
  EXPECT_EQ(OpenDebugFile(true, overlong.c_str()), 0);
  EXPECT_EQ(DebugFile(), nullptr);
}

TEST(ConsolePrint, ShowsOnlyTextMarkedWithY) {
  // No debug file is opened here: ConsolePrint looks at neither the flag nor the file.
  Capture err(stderr, STDERR_FILENO);
  ConsolePrint("YLogin ok for %s\n", "demo");
  ConsolePrint("NNot shown %d\n", 1);
  ConsolePrint(L"Ywide \u00e9 %d\n", 2);
  ConsolePrint(L"wide hidden\n");
  // Empty text has no first character to test and must be dropped without output.
  ConsolePrint("%s", "");
  EXPECT_EQ(err.Text(), "Login ok for demo\nwide \xc3\xa9 2\n");
}

}  // namespace
