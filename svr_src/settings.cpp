/*
 * Builds the start-up settings in two steps: DefaultSettings gives a complete record, then
 * ParseCommandLine overwrites single fields from option and value pairs, left to right. Bad values
 * are treated by kind: narrow texts are cut, overlong paths stop the parse, and numbers outside
 * their range leave the field as it was. A parse that stops early keeps the pairs already applied,
 * so the record is usable only after kOk.
 */
#include "svr_src/settings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "build_settings.h"
#include "platform/textcodec.h"

namespace {

// Cuts a narrow (UTF-8) value to capacity - 1 bytes without splitting a
// character.
std::string Bounded(const char* value, size_t capacity) {
  std::string text(value);
  if (text.size() < capacity) return text;
  // text[cut] is the first byte to go. While it is a continuation byte (10xxxxxx) the cut moves
  // back to the start of its character. With capacity 32, 30 ASCII bytes and C3 A9 start at cut 31
  // (A9), step to 30 (C3) and keep 30 bytes.
  size_t cut = capacity - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Decimal integer as the command line gives it: leading blanks, an optional
// sign and digits; anything that is not a number reads as 0. Values past the
// int range saturate, so they fall outside every setting's range.
int ReadNumber(const char* text) {
  // strtoll stops at the first non-digit, so "12ab" gives 12. Without the clamping below,
  // 4294967297 would turn into 1 in the cast and pass as a port.
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void SetIfInRange(int* setting, const char* text, int low, int high) {
  int value = ReadNumber(text);
  if (value >= low && value <= high) *setting = value;
}

bool SetWidePath(std::wstring* setting, const char* option, const char* text) {
  std::wstring value = Utf8ToWideString(text);
  // The length is taken after decoding, so it counts characters and not UTF-8 bytes. The setting
  // is assigned only after this test and keeps its old value on refusal.
  if (value.size() > kMaxWidePathChars) {
    std::fprintf(stderr, "value of %s is longer than %zu characters: %s\n", option,
                 kMaxWidePathChars, text);
    return false;
  }
  *setting = value;
  return true;
}

}  // namespace

Settings DefaultSettings() {
  Settings settings;
  settings.account = Bounded(NIMBORA_DEFAULT_ACCOUNT, kAccountCapacity);
  // getenv gives null for an unset variable, which must not reach Bounded, as it builds a string
  // from the pointer.
  if (const char* password = std::getenv("NIMBORA_PASSWORD")) {
    settings.password = Bounded(password, kPasswordCapacity);
  }
  return settings;
}

void PrintUsage() {
  // settings_test.cpp holds the same text and compares it whole, so a change here needs the same
  // change there.
  std::string text =
      "nimbora.exe\n"
      "  /f FinishDirectory (ex. /f c:\\finish)\n"
      "  /t TempDirectory (ex. /t c:\\temp)\n"
      "  /l DriveLetter (ex. /l m)\n"
      "  /s vs_ip (ex. /s 127.0.0.1)\n"
      "  /p vs_port (ex. /p 8887)\n"
      "  /q vs_client_port (ex. /p 8886)\n"
      "  /u account (ex. /u " NIMBORA_DEFAULT_ACCOUNT ")\n"
      "  /c password (ex. /c 480975)\n"
      "  /m mount mode (ex. /m 1)\n";
  std::fputs(text.c_str(), stderr);
}

ParseResult ParseCommandLine(int argc, char** argv, Settings* settings) {
  // argc includes the program name, so at least one full pair is required even if the defaults
  // would do.
  if (argc < 3) {
    PrintUsage();
    return ParseResult::kUsage;
  }
  for (int i = 1; i < argc; i += 2) {
    const char* option = argv[i];
    // An empty option has no second character to read, so it is caught first. The cast to unsigned
    // char is needed because tolower is undefined for negative values, which bytes above 0x7F can
    // be.
    char letter = option[0] == '\0' ? '\0' : static_cast<char>(std::tolower(
                                                 static_cast<unsigned char>(option[1])));
    if (std::string_view("cdfhlmpqstu").find(letter) == std::string_view::npos ||
        letter == '\0') {
      std::fprintf(stderr, "unknown command: %s\n", option);
      return ParseResult::kUnknownOption;
    }
    // Tested after the letter, so an unknown last option is reported as unknown and not as lacking
    // its value.
    if (i + 1 >= argc) {
      PrintUsage();
      return ParseResult::kUsage;
    }
    const char* value = argv[i + 1];
    switch (letter) {
      case 'f':
        if (!SetWidePath(&settings->FinishDirectory, option, value)) return ParseResult::kValueTooLong;
        break;
      case 't':
        if (!SetWidePath(&settings->TempDirectory, option, value)) return ParseResult::kValueTooLong;
        break;
      case 'l':
        if (!SetWidePath(&settings->MountPoint, option, value)) return ParseResult::kValueTooLong;
        break;
      case 'd':
        // Debugging is switched on only once the path has been accepted.
        if (!SetWidePath(&settings->debug_file, option, value)) return ParseResult::kValueTooLong;
        settings->debug = true;
        break;
      case 's':
        settings->vs_ip = Bounded(value, kServerAddressCapacity);
        break;
      case 'u':
        settings->account = Bounded(value, kAccountCapacity);
        break;
      case 'c':
        settings->password = Bounded(value, kPasswordCapacity);
        break;
      case 'p':
        SetIfInRange(&settings->vs_port, value, 1, 65535);
        break;
      case 'q':
        SetIfInRange(&settings->vs_client_port, value, 1, 65535);
        break;
      case 'h':
        SetIfInRange(&settings->thread_count, value, 0, 10);
        break;
      case 'm':
        SetIfInRange(&settings->mount_mode, value, 0, 10);
        break;
    }
  }
  return ParseResult::kOk;
}
