// Hexadecimal forms, bounded narrow-text append, wide-character replace and the
// four text conversions between wide text (wchar_t) and narrow text.
// The system code page here is UTF-8, so the "Ansi" and "Utf8" conversions
// behave alike. Stateless and reentrant.
#pragma once

#include <cstddef>
#include <string>

// Two characters per byte, formatted with format ("%02x"), then a terminator.
// length 0 means: data read as zero-terminated text. out holds 2*length+1.
char* BytesToHex(char* out, const unsigned char* data, size_t length, const char* format);

// Appends two characters per byte of in (formatted with format) to out.
std::string& StringToHex(std::string& out, const std::string& in, const char* format);

// Appends at most destSize-1-strlen(dest) characters of source (sourceLength 0:
// all of it), always terminating. Nothing is appended when there is no room.
char* AppendBounded(char* dest, size_t destSize, const char* source, size_t sourceLength);

// Replaces every `from` by `to` in the zero-terminated text, in place.
wchar_t* ReplaceWideChar(wchar_t* text, wchar_t from, wchar_t to);

// Conversions: (source, source length in units or -1 for zero-terminated,
// destination, destination capacity in units). At most capacity-1 units are
// written and dest[capacity-1] is always set to zero. Result: units written
// (with the terminator when sourceLength is -1), or 0 on failure (chiefly: the
// text did not fit in capacity-1 units).
int AnsiToWide(const char* source, int sourceLength, wchar_t* dest, int capacity);
int WideToAnsi(const wchar_t* source, int sourceLength, char* dest, int capacity);
int Utf8ToWide(const char* source, int sourceLength, wchar_t* dest, int capacity);
int WideToUtf8(const wchar_t* source, int sourceLength, char* dest, int capacity);
