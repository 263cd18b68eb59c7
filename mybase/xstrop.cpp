#include "mybase/xstrop.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "mybase/assert_arg.h"
#include "platform/textcodec.h"

namespace {

// The bounded formatting of one byte; scratch receives at most two characters.
void FormatByte(char scratch[3], const char* format, unsigned char byte) {
  scratch[0] = '\0';
  // The format is the caller's ("%02x" or "%02X"), never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(scratch, 3, format, static_cast<unsigned int>(byte));
#pragma GCC diagnostic pop
}

// Source units to convert, or -1 for a length no conversion accepts.
long SourceUnits(int sourceLength, size_t terminatedLength) {
  if (sourceLength == -1) return static_cast<long>(terminatedLength) + 1;
  if (sourceLength <= 0) return -1;
  return sourceLength;
}

// Ends every conversion: the destination's last unit is always zero, and the
// text written is terminated right after it (it fits: written <= capacity-1).
template <typename Unit>
int FinishConversion(Unit* dest, int capacity, int written, bool ok) {
  dest[written] = 0;
  dest[capacity - 1] = 0;
  return ok ? written : 0;
}

}  // namespace

char* BytesToHex(char* out, const unsigned char* data, size_t length, const char* format) {
  MYBASE_REQUIRE_ARG(out);
  MYBASE_REQUIRE_ARG(data);
  MYBASE_REQUIRE_ARG(format);
  if (length == 0) length = std::strlen(reinterpret_cast<const char*>(data));
  for (size_t i = 0; i < length; ++i) {
    char scratch[3];
    FormatByte(scratch, format, data[i]);
    out[2 * i] = scratch[0];
    out[2 * i + 1] = scratch[1];
  }
  out[2 * length] = '\0';
  return out;
}

std::string& StringToHex(std::string& out, const std::string& in, const char* format) {
  MYBASE_REQUIRE_ARG(format);
  out.reserve(out.size() + 2 * in.size());
  for (char c : in) {
    char scratch[3];
    FormatByte(scratch, format, static_cast<unsigned char>(c));
    out.append(scratch, strnlen(scratch, 2));
  }
  return out;
}

char* AppendBounded(char* dest, size_t destSize, const char* source, size_t sourceLength) {
  MYBASE_REQUIRE_ARG(dest);
  MYBASE_REQUIRE_ARG(source);
  const size_t used = strnlen(dest, destSize);
  if (used + 1 >= destSize) return dest;  // no room (or no terminator within destSize)
  const size_t room = destSize - 1 - used;
  size_t wanted = sourceLength != 0 ? sourceLength : room;
  if (wanted > room) wanted = room;
  const size_t take = strnlen(source, wanted);
  std::memcpy(dest + used, source, take);
  dest[used + take] = '\0';
  return dest;
}

wchar_t* ReplaceWideChar(wchar_t* text, wchar_t from, wchar_t to) {
  MYBASE_REQUIRE_ARG(text);
  for (wchar_t* p = text; *p != L'\0'; ++p) {
    if (*p == from) *p = to;
  }
  return text;
}

int Utf8ToWide(const char* source, int sourceLength, wchar_t* dest, int capacity) {
  MYBASE_REQUIRE_ARG(source);
  MYBASE_REQUIRE_ARG(dest);
  if (capacity <= 0) return 0;
  const long units = SourceUnits(sourceLength, sourceLength == -1 ? std::strlen(source) : 0);
  if (units < 0) return FinishConversion(dest, capacity, 0, false);
  const char* cursor = source;
  const char* end = source + units;
  int written = 0;
  while (cursor < end) {
    if (written == capacity - 1) return FinishConversion(dest, capacity, written, false);
    dest[written++] = DecodeUtf8Char(&cursor, end);
  }
  return FinishConversion(dest, capacity, written, true);
}

int WideToUtf8(const wchar_t* source, int sourceLength, char* dest, int capacity) {
  MYBASE_REQUIRE_ARG(source);
  MYBASE_REQUIRE_ARG(dest);
  if (capacity <= 0) return 0;
  const long units = SourceUnits(sourceLength, sourceLength == -1 ? std::wcslen(source) : 0);
  if (units < 0) return FinishConversion(dest, capacity, 0, false);
  int written = 0;
  for (long i = 0; i < units; ++i) {
    char bytes[4];
    const size_t n = EncodeUtf8Char(source[i], bytes);
    // A character is written whole or not at all.
    if (static_cast<size_t>(capacity - 1 - written) < n) {
      return FinishConversion(dest, capacity, written, false);
    }
    std::memcpy(dest + written, bytes, n);
    written += static_cast<int>(n);
  }
  return FinishConversion(dest, capacity, written, true);
}

// The system code page is UTF-8, so the code-page conversions are the UTF-8 ones.
int AnsiToWide(const char* source, int sourceLength, wchar_t* dest, int capacity) {
  return Utf8ToWide(source, sourceLength, dest, capacity);
}

int WideToAnsi(const wchar_t* source, int sourceLength, char* dest, int capacity) {
  return WideToUtf8(source, sourceLength, dest, capacity);
}
