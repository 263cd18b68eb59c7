// The one-line progress display of a run: files and bytes registered so far,
// the rate, and the directory being walked, redrawn a few times a second on
// standard error while standard error is a terminal (and the trace, which
// writes there too, is off). In a pipe or a file nothing of it is written, so
// the output stays exactly as it is without it.
//
// Messages the run writes to standard error go through ReportLine, which
// clears the progress line first, so that no message is drawn over.
//
// Threads: the counters may be noted from any thread; one drawing thread runs
// between StartProgress and StopProgress, both called on the run's thread.
#pragma once

#include <cstdint>
#include <string>

// Starts the display when standard error is a terminal and traceOn is false.
void StartProgress(bool traceOn);

// Stops the drawing thread and clears the line (no-op when not started).
void StopProgress();

// A file was registered.
void NoteProgressFile(uint64_t bytes);

// The walk entered the local directory path.
void NoteProgressDirectory(const std::wstring& path);

// Writes a message to standard error (printf format), after clearing the
// progress line when it is shown.
void ReportLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The progress line for these figures, at most width columns (names shown
// with control characters as '?', so that a name cannot move the cursor or
// change the terminal).
std::string ProgressLine(uint64_t files, uint64_t bytes, double seconds, const std::string& directory,
                         size_t width);
