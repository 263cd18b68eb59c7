/*
 * Converts between UTF-8 and wide text one character at a time. The whole-text forms loop over the
 * single-character steps: decoding hands its text pointer to DecodeUtf8Char, which moves it on,
 * and encoding appends the bytes EncodeUtf8Char leaves in a small buffer. Bad input does not stop
 * a conversion; a substitute takes its place and the loop goes on.
 */
#include "platform/textcodec.h"

#include <cstdint>
#include <cwchar>

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

wchar_t DecodeUtf8Char(const char** cursor, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  unsigned char lead = *p++;
  if (lead < 0x80) {
    *cursor = reinterpret_cast<const char*>(p);
    return static_cast<wchar_t>(lead);
  }
  int more;
  uint32_t value;
  // The second byte's allowed range excludes overlong forms, encoded
  // surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5 to FF, which uses up one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *cursor = reinterpret_cast<const char*>(p);
    return kReplacementChar;
  }
  for (int i = 0; i < more; ++i) {
    // The offending byte is not consumed, because it may start the next character: E2 82 41 gives
    // U+FFFD, then 'A'.
    if (p == stop || !IsContinuation(*p) || (i == 0 && (*p < low || *p > high))) {
      *cursor = reinterpret_cast<const char*>(p);
      return kReplacementChar;
    }
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (*p++ & 0x3F);
  }
  *cursor = reinterpret_cast<const char*>(p);
  return static_cast<wchar_t>(value);
}

size_t EncodeUtf8Char(wchar_t c, char out[4]) {
  // A negative wchar_t turns into a huge unsigned value, so the range check catches it.
  auto v = static_cast<uint32_t>(c);
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
    out[0] = '?';
    return 1;
  }
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  if (v < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (v >> 12));
    out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (v & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (v >> 18));
  out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (v & 0x3F));
  return 4;
}

std::string WideToUtf8String(const wchar_t* text, size_t length) {
  std::string result;
  result.reserve(length);
  char bytes[4];
  for (size_t i = 0; i < length; ++i) {
    result.append(bytes, EncodeUtf8Char(text[i], bytes));
  }
  return result;
}

std::string WideToUtf8String(const wchar_t* text) {
  return WideToUtf8String(text, std::wcslen(text));
}

std::wstring Utf8ToWideString(const char* text, size_t length) {
  std::wstring result;
  // Each decoded character uses at least one byte, so this is enough room for all.
  result.reserve(length);
  const char* end = text + length;
  while (text < end) result.push_back(DecodeUtf8Char(&text, end));
  return result;
}

std::wstring Utf8ToWideString(const char* text) {
  return Utf8ToWideString(text, std::char_traits<char>::length(text));
}
