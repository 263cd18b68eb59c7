#include "paxload/cmdline.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "build_settings.h"
#include "mybase/xstrop.h"
#include "paxload/console_text.h"
#include "paxload/uploader_settings.h"

namespace {

void l_RefuseTooLong(const wchar_t* option, size_t capacity, const char* unit) {
  std::fprintf(stderr, "Value for '%s' too long, at most %zu %s!\n", ShownText(option).c_str(),
               capacity - 1, unit);
}

// Copies a wide value into a wide field; false (nothing copied) when it does
// not fit.
bool l_CopyWide(const wchar_t* option, const wchar_t* value, wchar_t* field, size_t capacity) {
  if (std::wcslen(value) >= capacity) {
    l_RefuseTooLong(option, capacity, "characters");
    return false;
  }
  std::wcscpy(field, value);
  return true;
}

// Converts a wide value into a narrow field (system code page); false
// (the field left as it was) when it does not fit.
bool l_CopyNarrow(const wchar_t* option, const wchar_t* value, char* field, size_t capacity) {
  // The conversion keeps its last unit for a zero of its own besides the
  // text's terminator: one unit more lets the field's whole capacity be used.
  std::string converted(capacity + 1, '\0');
  if (WideToAnsi(value, -1, converted.data(), static_cast<int>(capacity + 1)) == 0) {
    l_RefuseTooLong(option, capacity, "bytes");
    return false;
  }
  std::memcpy(field, converted.data(), capacity);
  return true;
}

// Reads a decimal integer the way the C library's %d and atoi do: leading
// blanks, an optional sign, then digits up to the first non-digit. *end points
// after the last character used. False when no digit was read or the number
// does not fit in 32 bits.
bool l_ReadInt32(const wchar_t* text, int32_t* value, const wchar_t** end) {
  const wchar_t* p = text;
  while (std::iswspace(static_cast<wint_t>(*p))) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = (*p++ == L'-');
  int64_t magnitude = 0;
  const wchar_t* digits = p;
  bool overflow = false;
  while (*p >= L'0' && *p <= L'9') {
    if (!overflow) {
      magnitude = magnitude * 10 + (*p - L'0');
      overflow = magnitude > static_cast<int64_t>(INT32_MAX) + 1;
    }
    ++p;
  }
  *end = p;
  if (p == digits || overflow) return false;
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT32_MAX) return false;
  *value = static_cast<int32_t>(signedValue);
  return true;
}

bool l_IsDirectory(const wchar_t* path) {
  struct stat st;
  return stat(NarrowText(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int l_TakeInputDirectory(const wchar_t* option, const wchar_t* value) {
  if (std::wcslen(value) >= kPathCapacity) {
    l_RefuseTooLong(option, kPathCapacity, "characters");
    return -1;
  }
  if (!l_IsDirectory(value)) {
    std::fprintf(stderr, "Path '%s' invalid or not a dir or not exist!\n", ShownText(value).c_str());
    return -1;
  }
  std::wcscpy(g_UploaderSettings.dir, value);
  return 0;
}

// A port outside 1..65535, or no number at all, leaves the port unchanged.
void l_TakePort(const wchar_t* value) {
  int32_t port = 0;
  const wchar_t* end = nullptr;
  if (!l_ReadInt32(value, &port, &end)) return;
  if (port >= 1 && port <= 65535) g_UploaderSettings.vs_port = port;
}

// "int,int"; anything after the second number is ignored.
int l_TakeTarget(const wchar_t* value) {
  int32_t dirId = 0;
  int32_t groupId = 0;
  const wchar_t* p = nullptr;
  const bool ok = l_ReadInt32(value, &dirId, &p) && *p == L',' && l_ReadInt32(p + 1, &groupId, &p);
  if (!ok) {
    std::fprintf(stderr, "unknown target: '%s', should be 'int,int' such as '1,1'\n",
                 ShownText(value).c_str());
    return -1;
  }
  g_UploaderSettings.targetDirId = dirId;
  g_UploaderSettings.targetGroupId = groupId;
  return 0;
}

// "quick" or "digest", in any case.
int l_TakeKeep(const wchar_t* value) {
  std::wstring mode(value);
  for (wchar_t& c : mode) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (mode == L"quick") {
    g_UploaderSettings.keep = KeepMode::kQuick;
  } else if (mode == L"digest") {
    g_UploaderSettings.keep = KeepMode::kDigest;
  } else {
    std::fprintf(stderr, "unknown keep mode: '%s', should be 'quick' or 'digest'\n", NarrowText(value).c_str());
    return -1;
  }
  return 0;
}

int l_TakeOption(const wchar_t* option, const wchar_t* value) {
  UploaderSettings& s = g_UploaderSettings;
  // Only the second character names the option: /i, -i, /I and /input alike.
  const wchar_t second = option[0] == L'\0' ? L'\0' : option[1];
  const wchar_t letter = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(second)));
  switch (letter) {
    case L'c':
      return l_CopyNarrow(option, value, s.password, kPasswordCapacity) ? 0 : -1;
    case L'd':
      if (!l_CopyWide(option, value, s.debugLogPath, kPathCapacity)) return -1;
      s.traceOn = true;
      return 0;
    case L'f':
      return l_CopyWide(option, value, s.FinishDirectory, kPathCapacity) ? 0 : -1;
    case L'i':
      return l_TakeInputDirectory(option, value);
    case L'k':
      return l_TakeKeep(value);
    case L'p':
      l_TakePort(value);
      return 0;
    case L'r':
      return l_TakeTarget(value);
    case L's':
      return l_CopyNarrow(option, value, s.vs_ip, kAddressCapacity) ? 0 : -1;
    case L't':
      return l_CopyWide(option, value, s.TempDirectory, kPathCapacity) ? 0 : -1;
    case L'u':
      return l_CopyNarrow(option, value, s.account, kAccountCapacity) ? 0 : -1;
    default:
      std::fprintf(stderr, "unknown command: '%s'\n", ShownText(option).c_str());
      return -1;
  }
}

}  // namespace

void l_PrintUsage() {
  std::string text =
      "paxload.exe\n"
      "  /i dir (ex. /i c:\\a)\n"
      "  /r root (ex. /r -1,-1)\n"
      "  /f FinishDirectory (ex. /f c:\\finish)\n"
      "  /t TempDirectory (ex. /t c:\\temp)\n"
      "  /s vs_ip (ex. /s 127.0.0.1)\n"
      "  /p vs_port (ex. /p 4660)\n"
      "  /u account (ex. /u " NIMBORA_DEFAULT_ACCOUNT ")\n"
      "  /c password (ex. /c 480975)\n";
  std::fputs(text.c_str(), stderr);
}

int l_ParseCmdLine(int argc, wchar_t** argv) {
  if (argc < 3) {
    l_PrintUsage();
    return -1;
  }
  for (int i = 1; i < argc; i += 2) {
    // An option with no value after it cannot be meant as written.
    if (i + 1 >= argc) {
      l_PrintUsage();
      return -1;
    }
    if (l_TakeOption(argv[i], argv[i + 1]) != 0) return -1;
  }
  return 0;
}
