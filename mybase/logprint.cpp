#include "mybase/logprint.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/textcodec.h"

namespace {

constexpr size_t kMessageChars = 512;  // 511 characters and a terminator

void WriteLine(FILE* stream, const char* function, int line, const char* message) {
  std::fprintf(stream, "In func '%s', line %d: ", function, line);
  std::fputs(message, stream);
}

void WriteEverywhere(FILE* stream, const char* function, int line, const char* message) {
  WriteLine(stderr, function, line, message);
  if (stream != nullptr) WriteLine(stream, function, line, message);
}

}  // namespace

void LogPrintA(FILE* stream, const char* function, int line, const char* format, va_list args) {
  char message[kMessageChars];
  message[0] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(message, sizeof message, format, args);
#pragma GCC diagnostic pop
  WriteEverywhere(stream, function, line, message);
}

void LogPrintW(FILE* stream, const char* function, int line, const wchar_t* format, va_list args) {
  wchar_t message[kMessageChars];
  message[0] = L'\0';
  // vswprintf keeps the first 511 characters of a longer message; after an
  // encoding error the buffer's state is unspecified, so it is cut explicitly.
  if (std::vswprintf(message, kMessageChars, format, args) < 0 &&
      std::wmemchr(message, L'\0', kMessageChars) == nullptr) {
    message[kMessageChars - 1] = L'\0';
  }
  WriteEverywhere(stream, function, line, WideToUtf8String(message).c_str());
}
