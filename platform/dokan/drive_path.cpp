/*
 * Translates paths between the UTF-8, slash-separated form and the wide, backslashed form, and
 * answers two questions about wide paths. The two path translators rest on a pair of strict
 * converters that keep one code point per wchar_t, so no surrogate pairs arise. Output strings are
 * cleared first and filled as the input is read, so after a failure they may hold a partial result
 * and only the return value counts. Nothing is kept between calls.
 */
#include "platform/dokan/drive_path.h"

#include <cerrno>
#include <cstdint>

#include "platform/dokan/dokan.h"

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool IsScalarValue(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

bool WideFromUtf8(const char* text, size_t length, std::wstring* out) {
  out->clear();
  out->reserve(length);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + length;
  while (p < end) {
    unsigned char lead = *p++;
    if (lead < 0x80) {
      out->push_back(static_cast<wchar_t>(lead));
      continue;
    }
    int extra;
    uint32_t c;
    // The least value that needs this many bytes; a smaller one is an overlong form. C0 AF decodes
    // to 0x2F, below 0x80, and is refused, so it cannot pass for a slash.
    uint32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // Must come before the loop, which reads p[0] to p[extra - 1] without looking at end.
    if (end - p < extra) return false;
    for (int i = 0; i < extra; ++i) {
      if (!IsContinuation(p[i])) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += extra;
    if (c < smallest || !IsScalarValue(c)) return false;
    out->push_back(static_cast<wchar_t>(c));
  }
  return true;
}

bool Utf8FromWide(const wchar_t* text, size_t length, std::string* out) {
  out->clear();
  out->reserve(length);
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<uint32_t>(text[i]);
    if (!IsScalarValue(c)) return false;
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

int DrivePathFromFuse(const char* fusePath, std::wstring* drivePath) {
  std::string path = fusePath ? fusePath : "";
  if (path.empty() || path[0] != '/') return -EINVAL;
  // Has to precede the separator swap, after which a backslash within a name would look like a
  // separator.
  if (path.find('\\') != std::string::npos) return -EINVAL;
  if (!WideFromUtf8(path.data(), path.size(), drivePath)) return -EINVAL;
  for (wchar_t& c : *drivePath) {
    if (c == L'/') c = L'\\';
  }
  // The limit Linux programs expect, refused the same way by every call,
  // lookups included: names of 255 bytes.
  size_t start = 1;
  // Measures the UTF-8 bytes, not the wide text, where a name of 128 two-byte characters would
  // count as 128 instead of 256. By now drivePath is filled, even when the answer is
  // -ENAMETOOLONG.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > kMaxFuseNameBytes) return -ENAMETOOLONG;
    start = end + 1;
  }
  return 0;
}

bool IsSameOrBelow(const std::wstring& path, const std::wstring& prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.size() == prefix.size()) return true;
  // Here path is longer than prefix, so the index is in range. The root already ends in its
  // separator, so the character after it belongs to a name.
  return prefix == L"\\" || path[prefix.size()] == L'\\';
}

bool IsHiddenOpenName(const std::wstring& path) {
  static const std::wstring kPrefix = L".fuse_hidden";
  size_t slash = path.rfind(L'\\');
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // The exact length keeps longer names that merely start this way from matching; uppercase digits
  // are refused below.
  if (name.size() != kPrefix.size() + 16 || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  for (size_t i = kPrefix.size(); i < name.size(); ++i) {
    wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

bool FusePathFromDrive(const std::wstring& drivePath, std::string* fusePath) {
  if (!Utf8FromWide(drivePath.data(), drivePath.size(), fusePath)) return false;
  // Going byte by byte is sound, since every byte of a multi-byte UTF-8 sequence is 0x80 or above.
  for (char& c : *fusePath) {
    if (c == '\\') c = '/';
  }
  return true;
}
