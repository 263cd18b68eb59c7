/*
 * Keeps one process-wide flag, path and stream, and sends formatted text to the console and to
 * that stream. Opening wraps a file descriptor in a cookie stream whose sink rewrites line ends,
 * so text from any stdio call gets the same conversion. Located log lines test the flag and go
 * through LogPrintA or LogPrintW; trace lines skip the flag and are formatted into a string before
 * they go to standard output, the file or both.
 */
#include "mybase/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "mybase/logprint.h"
#include "mybase/myfile.h"
#include "platform/textcodec.h"

namespace {

// The one debug state of the process.
struct DebugState {
  std::atomic<bool> enabled{false};
  std::wstring path;
  // A pointer loaded from here is usable only until CloseDebugFile, which closes the stream behind
  // it.
  std::atomic<FILE*> file{nullptr};
};

DebugState& State() {
  // Built on first use, so a call from another static initialiser finds it ready.
  static DebugState state;
  return state;
}

// One write may take only part of the data: the loop goes on where it stopped, retries after a
// signal and gives up on any other error.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The stream's sink: "\n" becomes "\r\n" on the way to the file.
ssize_t WriteTranslated(void* cookie, const char* data, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  size_t start = 0;
  // "a\nb" goes out as "a", "\r\n" and "b". A "\r" already in the text is kept, so "\r\n" becomes
  // "\r\r\n".
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') continue;
    if (!WriteAll(fd, data + start, i - start) || !WriteAll(fd, "\r\n", 2)) return -1;
    start = i + 1;
  }
  if (!WriteAll(fd, data + start, size - start)) return -1;
  // stdio counts the bytes it handed over, not those written: "a\n" returns 2 although 3 bytes
  // reached the file.
  return static_cast<ssize_t>(size);
}

int CloseSink(void* cookie) { return close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

// The debug file: made new (and so empty) when the path names nothing; a file
// that was there already, which someone else may have made, is only appended
// to. A symbolic link is never followed, and only a regular file is written.
int OpenDebugDescriptor(const std::string& path) {
  // O_EXCL fails on any existing name, even a dangling link, so a descriptor from here belongs to
  // a new file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  // Without O_NONBLOCK, opening a pipe that has no reader would hang here; a pipe that has one is
  // turned away by the fstat check.
  fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

FILE* OpenTextStream(const std::string& path) {
  int fd = OpenDebugDescriptor(path);
  if (fd < 0) return nullptr;
  cookie_io_functions_t sink = {};
  sink.write = WriteTranslated;
  sink.close = CloseSink;
  FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", sink);
  // From here on the stream owns the descriptor and fclose reaches CloseSink; only a failed
  // fopencookie leaves it to be closed by hand.
  if (stream == nullptr) close(fd);
  return stream;
}

std::string FormatNarrow(const char* format, va_list args) {
  va_list copy;
  // The first pass uses up its va_list, so it gets a copy and args stays fresh for a second pass.
  va_copy(copy, args);
  char small[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  // The count leaves out the terminator: 511 bytes fit the small buffer, 512 need the second pass
  // with 513.
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
#pragma GCC diagnostic pop
  text.resize(static_cast<size_t>(needed));
  return text;
}

// Wide formatting has no size query: the buffer grows until the text fits (up
// to 1 MiB characters; a longer text is cut there).
std::string FormatWideAsUtf8(const wchar_t* format, va_list args) {
  std::vector<wchar_t> buffer(512);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written >= 0) return WideToUtf8String(buffer.data(), static_cast<size_t>(written));
    // A negative result does not tell a full buffer from a conversion error, so both run through
    // the sizes 512, 2048 and on to 2097152 before the text is cut here.
    if (buffer.size() >= (size_t{1} << 20)) {
      buffer.back() = L'\0';
      return WideToUtf8String(buffer.data());
    }
    buffer.resize(buffer.size() * 4);
  }
}

void WriteToFile(const std::string& text, bool flush) {
  FILE* file = State().file.load();
  if (file == nullptr) return;
  std::fputs(text.c_str(), file);
  if (flush) std::fflush(file);
}

void WriteToConsole(FILE* console, const std::string& text) { std::fputs(text.c_str(), console); }

void PrintIfMarked(const std::string& text) {
  if (!text.empty() && text[0] == 'Y') std::fputs(text.c_str() + 1, stderr);
}

}  // namespace

int OpenDebugFile(bool enabled, const wchar_t* path) {
  // Closing first keeps the former stream from leaking and leaves the file null on the early
  // return below.
  CloseDebugFile();
  DebugState& state = State();
  state.enabled = enabled;
  state.path.clear();
  // A refused path is not remembered, while one that merely fails to open can still be read
  // through DebugFilePath.
  if (!enabled || path == nullptr || std::wcslen(path) >= kMaxPathChars) return 0;
  state.path = path;
  state.file = OpenTextStream(WideToUtf8String(path));
  return 0;
}

void CloseDebugFile() {
  // The exchange gives the stream to one caller only, so a repeated close finds null and does
  // nothing.
  FILE* file = State().file.exchange(nullptr);
  if (file != nullptr) std::fclose(file);
}

bool DebugEnabled() { return State().enabled.load(); }

// The pointer refers to the shared string and holds only until the next OpenDebugFile changes it.
const wchar_t* DebugFilePath() { return State().path.c_str(); }

FILE* DebugFile() { return State().file.load(); }

void DebugLogA(const char* function, int line, const char* format, ...) {
  if (!DebugEnabled()) return;
  // One load serves both the write and the flush, so they use the same stream; null leaves
  // standard error as the only target.
  FILE* file = DebugFile();
  va_list args;
  va_start(args, format);
  LogPrintA(file, function, line, format, args);
  va_end(args);
  if (file != nullptr) std::fflush(file);
}

void DebugLogW(const char* function, int line, const wchar_t* format, ...) {
  if (!DebugEnabled()) return;
  FILE* file = DebugFile();
  va_list args;
  va_start(args, format);
  LogPrintW(file, function, line, format, args);
  va_end(args);
  if (file != nullptr) std::fflush(file);
}

void TraceWrite(bool flush, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatNarrow(format, args);
  va_end(args);
  WriteToConsole(stdout, text);
  WriteToFile(text, flush);
}

void TraceWriteW(bool flush, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatWideAsUtf8(format, args);
  va_end(args);
  WriteToConsole(stdout, text);
  WriteToFile(text, flush);
}

void TraceWriteConsoleW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatWideAsUtf8(format, args);
  va_end(args);
  WriteToConsole(stdout, text);
}

void TraceWriteFileW(bool flush, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatWideAsUtf8(format, args);
  va_end(args);
  WriteToFile(text, flush);
}

void ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The marker is tested after formatting, so it can come from an argument: "%s" with "Yes" prints
  // "es".
  const std::string text = FormatNarrow(format, args);
  va_end(args);
  PrintIfMarked(text);
}

void ConsolePrint(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatWideAsUtf8(format, args);
  va_end(args);
  PrintIfMarked(text);
}
