/*
 * Draws a status line on standard error from a thread of its own. The run adds to two atomic
 * counters without locking, while the directory text and the state of the shown line are shared
 * under one mutex. StartProgress launches the drawer, which redraws at intervals until
 * StopProgress raises the stopping flag, wakes it and joins it. Messages take the same mutex, so
 * they cannot mix with a redraw.
 */
#include "paxload/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "paxload/console_text.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr size_t kDefaultWidth = 80;

// The display's state: one per process.
struct ProgressDisplay {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex lock;  // guards everything below and every write to stderr while shown
  std::condition_variable wake;
  std::string directory;
  bool running = false;
  bool stopping = false;
  bool lineShown = false;
  std::chrono::steady_clock::time_point started;
  std::thread drawer;
};

ProgressDisplay g_progressDisplay;

size_t TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return kDefaultWidth;
}

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

std::string Mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

// Caller holds the lock.
void ClearLineLocked(ProgressDisplay& display) {
  if (!display.lineShown) return;
  std::fputs("\r\x1b[K", stderr);
  display.lineShown = false;
}

// Caller holds the lock.
void DrawLocked(ProgressDisplay& display) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - display.started).count();
  // One column is left free so that the terminal never wraps the line.
  std::string line = ProgressLine(display.files.load(), display.bytes.load(), seconds, display.directory,
                                  TerminalWidth() - 1);
  std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
  std::fflush(stderr);
  display.lineShown = true;
}

void DrawUntilStopped(ProgressDisplay& display) {
  std::unique_lock<std::mutex> guard(display.lock);
  // Drawn at least once, however short the run.
  do {
    DrawLocked(display);
    // Waiting releases the lock, which lets messages and directory changes in between redraws. The
    // predicate ends the wait early on a stop, even one signalled before the wait began.
    display.wake.wait_for(guard, kRedrawInterval, [&] { return display.stopping; });
  } while (!display.stopping);
  ClearLineLocked(display);
  std::fflush(stderr);
}

}  // namespace

std::string ProgressLine(uint64_t files, uint64_t bytes, double seconds, const std::string& directory,
                         size_t width) {
  std::string line = Grouped(files) + (files == 1 ? " file, " : " files, ") + Mebibytes(static_cast<double>(bytes));
  // At zero seconds the rate is left out, which avoids the division; 3 MiB in 2 seconds gives 1.5
  // MiB/s.
  if (seconds > 0) line += ", " + Mebibytes(static_cast<double>(bytes) / seconds) + "/s";
  std::string shown;
  for (unsigned char c : directory) shown.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  if (!shown.empty()) line += ", in " + shown;
  // Cut to the width counting characters, not bytes, and never inside one.
  size_t columns = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits and take no column. The cut falls on the
    // first byte of the character past the width: at width 7, "2 files, ..." is cut at index 7 to
    // "2 files".
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++columns > width) {
      line.resize(i);
      break;
    }
  }
  return line;
}

void StartProgress(bool traceOn) {
  ProgressDisplay& display = g_progressDisplay;
  if (traceOn || !isatty(STDERR_FILENO) || display.running) return;
  display.started = std::chrono::steady_clock::now();
  display.stopping = false;
  try {
    display.drawer = std::thread(DrawUntilStopped, std::ref(display));
  } catch (const std::system_error&) {
    return;  // no display: the run itself goes on
  }
  // Set only once the thread exists, so StopProgress never joins one that failed to start.
  display.running = true;
}

void StopProgress() {
  ProgressDisplay& display = g_progressDisplay;
  if (!display.running) return;
  {
    std::lock_guard<std::mutex> guard(display.lock);
    display.stopping = true;
  }
  // The lock is released before the join, because the drawer needs it to leave its wait and clear
  // the line.
  display.wake.notify_all();
  display.drawer.join();
  display.running = false;
}

void NoteProgressFile(uint64_t bytes) {
  // The counters are independent, so a redraw between the two additions may show the file before
  // its bytes.
  g_progressDisplay.files.fetch_add(1, std::memory_order_relaxed);
  g_progressDisplay.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void NoteProgressDirectory(const std::wstring& path) {
  if (!g_progressDisplay.running) return;
  std::string narrow = NarrowText(path);
  std::lock_guard<std::mutex> guard(g_progressDisplay.lock);
  g_progressDisplay.directory = std::move(narrow);
}

void ReportLine(const char* format, ...) {
  std::lock_guard<std::mutex> guard(g_progressDisplay.lock);
  // The progress line stays away until the next timed redraw.
  ClearLineLocked(g_progressDisplay);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
