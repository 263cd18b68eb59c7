/*
 * Builds the display names for a file's versions and for recycle-bin entries. Version names are
 * computed afresh on each call: time cut to a whole second, a number if that second repeats, then
 * size and extension. Bin names depend on the caller's BinNameBook, which is read before a name is
 * chosen and updated after, so the order of keys decides who gets the plain name. Both paths share
 * the extension rule and its length limit.
 */
#include "svr_src/history_names.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cwchar>
#include <map>
#include <set>

#include "platform/textcodec.h"

std::wstring FileExtension(const std::wstring& name) {
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == name.size()) return L"";
  return name.substr(dot);
}

std::wstring SizeText(int64_t size) {
  if (size == 1) return L"1 byte";
  std::wstring digits = std::to_wstring(size < 0 ? 0 : size);
  std::wstring grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for "1234" that is at i = 1,
    // giving "1,234".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += L',';
    grouped += digits[i];
  }
  return grouped + L" bytes";
}

namespace {

constexpr size_t kMaxKeptExtension = 32;

int64_t WholeSeconds(double time) {
  // NaN and infinities become 0 here, since converting them to an integer is undefined.
  if (!std::isfinite(time)) return 0;
  // Held inside what gmtime takes for four-digit years.
  double clamped = std::fmin(std::fmax(std::floor(time), 0.0), 253402300799.0);
  return static_cast<int64_t>(clamped);
}

// Zero-padded fields from year down to second make text order equal time order; this relies on
// WholeSeconds keeping the year to four digits.
std::wstring TimeText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%04d-%02d-%02d %02d.%02d.%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// The mount's names hold at most 255 bytes of UTF-8.
constexpr size_t kMaxNameBytes = 255;

// "stem #n.ext", the stem cut by whole characters so that the name fits.
std::wstring NumberedName(const std::wstring& stem, int n, const std::wstring& extension) {
  const std::wstring suffix = L" #" + std::to_wstring(n) + extension;
  std::wstring cut = stem;
  while (!cut.empty() && WideToUtf8String((cut + suffix).c_str()).size() > kMaxNameBytes) cut.pop_back();
  return cut + suffix;
}

}  // namespace

std::vector<std::wstring> VersionEntryNames(const std::wstring& fileName, const std::vector<VersionStamp>& versions) {
  std::wstring extension = FileExtension(fileName);
  // A long "extension" is more likely part of the name; it would push the
  // entry names past what a name may hold.
  if (extension.size() > kMaxKeptExtension) extension.clear();
  // How many versions each second holds, for the width of its numbers.
  std::map<int64_t, int> perSecond;
  // Counted in a pass of its own because the padding of the second version already depends on the
  // total.
  for (const VersionStamp& version : versions) ++perSecond[WholeSeconds(version.time)];
  std::map<int64_t, int> seen;
  std::vector<std::wstring> names;
  names.reserve(versions.size());
  for (const VersionStamp& version : versions) {
    int64_t second = WholeSeconds(version.time);
    int inSecond = ++seen[second];
    std::wstring name = TimeText(second);
    if (inSecond > 1) {
      std::wstring number = std::to_wstring(inSecond);
      size_t width = std::to_wstring(perSecond[second]).size();
      // With 12 versions in a second the width is 2, so number 2 gets one zero: "#02".
      name += L"#" + std::wstring(width - std::min(width, number.size()), L'0') + number;
    }
    name += L" (" + SizeText(version.size) + L")" + extension;
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::wstring> BinEntryNames(BinNameBook* book, const std::vector<BinEntryKey>& keys,
                                        const std::vector<std::wstring>& names) {
  std::vector<std::wstring> shown;
  shown.reserve(keys.size());
  for (size_t i = 0; i < keys.size() && i < names.size(); ++i) {
    // A known entry keeps its recorded name even if names[i] differs now.
    auto known = book->byEntry.find(keys[i]);
    if (known != book->byEntry.end()) {
      shown.push_back(known->second);
      continue;
    }
    const std::wstring& name = names[i];
    std::wstring candidate = name;
    if (book->given.count(candidate) != 0) {
      std::wstring extension = keys[i].isDirectory ? L"" : FileExtension(name);
      if (extension.size() > kMaxKeptExtension) extension.clear();
      std::wstring stem = name.substr(0, name.size() - extension.size());
      // given compares caselessly, so "A.TXT" after "a.txt" becomes "A #2.TXT".
      for (int n = 2; book->given.count(candidate) != 0; ++n) {
        candidate = NumberedName(stem, n, extension);
      }
    }
    // Recorded at once, so later keys in this same call see the name as taken.
    book->given.insert(candidate);
    book->byEntry.emplace(keys[i], candidate);
    shown.push_back(std::move(candidate));
  }
  return shown;
}
