// Located log lines: "In func '%s', line %d: " followed by the caller's message
// exactly as formatted (cut to 511 characters), written first to standard
// error and then to the given stream (skipped when the stream is null).
// Nothing is flushed or checked. Prefix and message are separate writes, so
// lines of two threads may interleave between them.
#pragma once

#include <cstdarg>
#include <cstdio>

void LogPrintA(FILE* stream, const char* function, int line, const char* format, va_list args);
// Wide format and arguments (standard C conversions: "%ls" for a wide text,
// "%s" for a narrow one); the text is written as UTF-8 through narrow output,
// so that narrow and wide lines can share one stream.
void LogPrintW(FILE* stream, const char* function, int line, const wchar_t* format, va_list args);
