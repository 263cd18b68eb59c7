#include "paxload/console_text.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "mybase/name_text.h"
#include "mybase/xstrop.h"

std::string NarrowText(const wchar_t* text) {
  // At most four UTF-8 bytes per wide character, the terminator, and the
  // last unit the conversion always keeps for a zero of its own.
  const size_t capacity = std::wcslen(text) * 4 + 2;
  std::vector<char> buffer(capacity);
  WideToUtf8(text, -1, buffer.data(), static_cast<int>(capacity));
  return std::string(buffer.data());
}

std::string ShownText(const std::wstring& text) { return EscapeHiddenNameChars(NarrowText(text)); }

bool WideText(const char* text, std::wstring* out) {
  out->clear();
  // Never more wide characters than bytes, the terminator, and the last unit
  // the conversion always keeps for a zero of its own.
  const size_t capacity = std::strlen(text) + 2;
  std::vector<wchar_t> buffer(capacity);
  if (Utf8ToWide(text, -1, buffer.data(), static_cast<int>(capacity)) == 0) return false;
  // The conversion replaces what is not UTF-8 instead of failing; a text that
  // does not come back unchanged could not be named again from its wide form.
  if (NarrowText(buffer.data()) != text) return false;
  out->assign(buffer.data());
  return true;
}
