// UTF-8 <-> wide text (wchar_t holds one Unicode code point here), the one
// codec behind the local file API's wide paths and the base library's text
// conversions. Stateless and reentrant.
//
// Decoding: every ill-formed UTF-8 sequence (overlong forms, encoded
// surrogates, values past U+10FFFF, stray or missing continuation bytes)
// becomes one U+FFFD per maximal ill-formed part. Encoding: a wide unit that is
// no Unicode scalar value (a lone surrogate, a value past U+10FFFF) becomes '?'.
#pragma once

#include <cstddef>
#include <string>

constexpr wchar_t kReplacementChar = 0xFFFD;

// Decodes one character at *cursor (which must be < end) and advances *cursor
// past the bytes it used.
wchar_t DecodeUtf8Char(const char** cursor, const char* end);

// Writes the UTF-8 form of c (1 to 4 bytes) to out and returns its length.
size_t EncodeUtf8Char(wchar_t c, char out[4]);

// Whole-text forms; the input is read up to its terminator.
std::string WideToUtf8String(const wchar_t* text);
std::string WideToUtf8String(const wchar_t* text, size_t length);
std::wstring Utf8ToWideString(const char* text);
std::wstring Utf8ToWideString(const char* text, size_t length);
