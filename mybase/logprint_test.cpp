// The located log line: its exact text, its two destinations and its cut.
#include "mybase/logprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Sends standard error into a temporary file for the life of the object.
class StderrCapture {
 public:
  // Earlier buffered text is flushed to the real target first; the duplicate then keeps that
  // target for Restore while the descriptor points at the temporary file.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    // Restoring flushes what is pending into the file, so the read below finds the whole text.
    Restore();
    return ReadAll(file_);
  }
  // Also reads the stream given to the log functions, whose lines may still sit in its buffer
  // because those functions do not flush.
  static std::string ReadAll(FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    int c;
    while ((c = std::fgetc(stream)) != EOF) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void Restore() {
    // Runs from Text and again from the destructor; the second time there is nothing left to put
    // back.
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

// The log functions take a va_list, so a variadic wrapper is needed to build one from plain
// arguments.
void CallA(FILE* stream, const char* function, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrintA(stream, function, line, format, args);
  va_end(args);
}

void CallW(FILE* stream, const char* function, int line, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrintW(stream, function, line, format, args);
  va_end(args);
}

TEST(LogPrint, WritesTheLocatedLineToStandardErrorAndTheStream) {
  FILE* stream = std::tmpfile();
  StderrCapture capture;
  CallA(stream, "l_GetFileSizeAHash", 280, "SetFilePointer error=%d\n", 6);
  const std::string expected = "In func 'l_GetFileSizeAHash', line 280: SetFilePointer error=6\n";
  EXPECT_EQ(capture.Text(), expected);
  EXPECT_EQ(StderrCapture::ReadAll(stream), expected);
  std::fclose(stream);
}

TEST(LogPrint, NullStreamWritesStandardErrorOnly) {
  StderrCapture capture;
  CallA(nullptr, "f", 1, "x%s", "y");
  CallW(nullptr, "g", 2, L"z");
  // The second prefix follows the first message directly, since no line end is added to what the
  // caller formats.
  EXPECT_EQ(capture.Text(), "In func 'f', line 1: xyIn func 'g', line 2: z");
}

TEST(LogPrint, PercentInTheFormattedMessageIsWrittenLiterally) {
  StderrCapture capture;
  // If the finished message were used as a format again, its "%d" and "%s" would read arguments
  // that were not passed.
  CallA(nullptr, "f", 3, "%s\n", "100%d %s");
  EXPECT_EQ(capture.Text(), "In func 'f', line 3: 100%d %s\n");
}

TEST(LogPrint, MessagesAreCutTo511Characters) {
  const std::string longText(600, 'm');
  const std::wstring longWide(600, L'w');
  FILE* stream = std::tmpfile();
  StderrCapture capture;
  CallA(stream, "f", 4, "%s", longText.c_str());
  CallW(stream, "g", 5, L"%ls", longWide.c_str());
  // The cut counts the message alone: 511 of the 600 characters remain after a prefix that is
  // written in full.
  const std::string expected = "In func 'f', line 4: " + std::string(511, 'm') +
                               "In func 'g', line 5: " + std::string(511, 'w');
  EXPECT_EQ(capture.Text(), expected);
  EXPECT_EQ(StderrCapture::ReadAll(stream), expected);
  std::fclose(stream);
}

TEST(LogPrint, WideLineIsWrittenAsUtf8ThroughNarrowOutput) {
  FILE* stream = std::tmpfile();
  StderrCapture capture;
  // The narrow line comes first and makes the stream byte-oriented, so the wide line must reach it
  // through narrow output too.
  CallA(stream, "SyncReadFile", 437, "narrow\n");
  CallW(stream, "SyncReadFile", 446, L"\tReadFile error=%u, path=%ls\n", 5u, L"\\sync\\caf\u00e9");
  const std::string expected =
      "In func 'SyncReadFile', line 437: narrow\n"
      "In func 'SyncReadFile', line 446: \tReadFile error=5, path=\\sync\\caf\xc3\xa9\n";
  EXPECT_EQ(capture.Text(), expected);
  EXPECT_EQ(StderrCapture::ReadAll(stream), expected);
  std::fclose(stream);
}

}  // namespace
