// The process-wide debug state shared by the drive and the uploader: the debug
// flag, the debug file's path and the open debug file, the located log lines
// (only when the flag is on), the trace-line writer and ConsolePrint.
//
// The debug file is a text stream: every "\n" written to it reaches the disk as
// "\r\n", whichever function writes it (DebugFile() may be handed to
// LogPrintA/LogPrintW or fprintf directly). When it could not be opened the
// flag stays as given and DebugFile() is null: console copies are still
// written, nothing goes to a file.
//
// Threads: OpenDebugFile and CloseDebugFile run at start-up and shutdown, while
// no other thread writes. Everything else may run on any thread at once; a line
// is formatted whole before it is written, so lines do not mix within one write.
#pragma once

#include <cstdarg>
#include <cstdio>

// Remembers the flag; when it is on, opens path (UTF-8 on disk) for writing:
// a new file (mode 0600) when nothing has the name, else the regular file
// there, appended to and never cut. A symbolic link is not followed. A path of
// 260 characters or more, or one that cannot be opened (a link, a directory,
// a pipe), leaves no file open. Always returns 0.
int OpenDebugFile(bool enabled, const wchar_t* path);
// Closes the debug file if one is open; the flag keeps its value.
void CloseDebugFile();

bool DebugEnabled();
// The debug file path as given (empty when none), and the open stream or null.
const wchar_t* DebugFilePath();
FILE* DebugFile();

// Located log lines: when the flag is on, LogPrintA/LogPrintW to standard error
// and the debug file, then the file is flushed. Wide text arguments are "%ls".
void DebugLogA(const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void DebugLogW(const char* function, int line, const wchar_t* format, ...);

// The usual call site: the enclosing function's name and the source line.
#define DEBUG_LOG_A(...) DebugLogA(__func__, __LINE__, __VA_ARGS__)
#define DEBUG_LOG_W(...) DebugLogW(__func__, __LINE__, __VA_ARGS__)

// Trace lines, written whatever the flag (callers check it): text to standard
// output and to the debug file, flushing the file when flush is true. The wide
// forms write UTF-8. The Console/File forms write to one side only, for lines
// whose two copies differ.
void TraceWrite(bool flush, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceWriteW(bool flush, const wchar_t* format, ...);
void TraceWriteConsoleW(const wchar_t* format, ...);
void TraceWriteFileW(bool flush, const wchar_t* format, ...);

// Writes the formatted text, without its first character, to standard error
// when that character is 'Y'; any other text is dropped.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ConsolePrint(const wchar_t* format, ...);
