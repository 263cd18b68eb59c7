#include "svr_src/content_store.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "mybase/myfile.h"
#include "mybase/xstrop.h"
#include "platform/file.h"
#include "svr_src/drive_globals.h"
#include "svr_src/trace.h"

namespace {

constexpr wchar_t kTempPrefix[] = L"/lumenlumenlulala";
constexpr wchar_t kPrivateMark[] = L".open";

// Attempts at finding an unused private name (leftovers of an earlier run or
// another process may take some).
constexpr int kPrivateNameAttempts = 64;

constexpr DWORD kCopyChunk = 64 * 1024;

// Length of "/3f/a2/9c/" plus the 40 digits.
constexpr size_t kRelativeContentChars = 50;

bool IsHexDigit(wchar_t c) { return std::iswxdigit(static_cast<wint_t>(c)) != 0; }

}  // namespace

std::wstring ContentRelativePath(const uint8_t digest[kSha1DigestSize]) {
  char hex[2 * kSha1DigestSize + 1];
  BytesToHex(hex, digest, kSha1DigestSize, "%02x");
  std::wstring digits(hex, hex + 2 * kSha1DigestSize);
  return L"/" + digits.substr(0, 2) + L"/" + digits.substr(2, 2) + L"/" + digits.substr(4, 2) +
         L"/" + digits;
}

bool ContentPath(const uint8_t digest[kSha1DigestSize], std::wstring* path) {
  std::wstring full = g_settings.FinishDirectory + ContentRelativePath(digest);
  if (full.size() > kMaxWidePathChars) return false;
  *path = std::move(full);
  return true;
}

bool ContentPathFromHex(const std::wstring& relative, std::wstring* path) {
  if (relative.size() != kRelativeContentChars) return false;
  std::wstring local = relative;
  for (size_t i = 0; i < local.size(); ++i) {
    wchar_t& c = local[i];
    bool separator = i == 0 || i == 3 || i == 6 || i == 9;
    if (separator) {
      if (c != L'\\' && c != L'/') return false;
      c = L'/';
    } else {
      if (!IsHexDigit(c)) return false;
      c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
  }
  std::wstring full = g_settings.FinishDirectory + local;
  if (full.size() > kMaxWidePathChars) return false;
  *path = std::move(full);
  return true;
}

bool TempPath(const wchar_t* drivePath, std::wstring* path) {
  std::wstring flat(drivePath);
  for (wchar_t& c : flat) {
    if (c == L'\\') c = L'_';
  }
  std::wstring full = g_settings.TempDirectory + kTempPrefix + flat;
  if (full.size() > kMaxWidePathChars) return false;
  *path = std::move(full);
  return true;
}

int CopyToPrivateFile(HANDLE source, std::wstring* privatePath, int64_t* size,
                      uint8_t digest[kSha1DigestSize]) {
  std::wstring path;
  HANDLE target = nullptr;
  for (int attempt = 0; attempt < kPrivateNameAttempts; ++attempt) {
    uint64_t number = g_privateTempNumber.fetch_add(1) + 1;
    path = g_settings.TempDirectory + kTempPrefix + kPrivateMark + std::to_wstring(number);
    if (path.size() > kMaxWidePathChars) return -206;
    target = CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW, 0);
    if (IsUsableHandle(target) || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!IsUsableHandle(target)) return -6;

  Sha1Context sha;
  Sha1Init(&sha);
  std::vector<char> buffer(kCopyChunk);
  int64_t copied = 0;
  bool ok = true;
  while (ok) {
    DWORD got = 0;
    if (!ReadFileAt(source, buffer.data(), kCopyChunk, copied, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(target, buffer.data(), got, &put) || put != got) {
      ok = false;
      break;
    }
    Sha1Update(&sha, buffer.data(), got);
    copied += got;
  }
  if (!CloseHandle(target)) ok = false;
  uint8_t result[kSha1DigestSize];
  Sha1Final(result, &sha);
  if (!ok) {
    DebugLogA("CopyToPrivateFile", __LINE__, "copy error=%d\n", static_cast<int>(GetLastError()));
    DeleteFileW(path.c_str());
    return -1450;
  }
  std::copy(result, result + kSha1DigestSize, digest);
  *size = copied;
  *privatePath = std::move(path);
  return 0;
}

int l_GetFileSizeAHash(HANDLE handle, int64_t* size, uint8_t digest[kSha1DigestSize]) {
  *size = 0;
  digest[0] = 0;
  if (!SetFilePointerEx(handle, 0, nullptr, FILE_BEGIN)) {
    DebugLogA("l_GetFileSizeAHash", 280, "SetFilePointer error=%d\n",
              static_cast<int>(GetLastError()));
    return -1;
  }
  if (HashOpenFile(handle, digest) != 0) return -1450;
  int64_t fileSize = 0;
  if (!GetFileSizeEx(handle, &fileSize)) {
    DebugLogA("l_GetFileSizeAHash", 294, "size error = %d\n", static_cast<int>(GetLastError()));
    return -1450;
  }
  *size = fileSize;
  return 0;
}

bool MakeDigestDirectories(const std::wstring& contentPath) {
  size_t finishLength = g_settings.FinishDirectory.size();
  return MakePath(contentPath.c_str(), finishLength + 2, finishLength + 9);
}

int MoveIntoFinish(const std::wstring& tempPath, const std::wstring& contentPath, bool* placed) {
  *placed = false;
  if (!MakeDigestDirectories(contentPath)) return -3;
  if (MoveFileW(tempPath.c_str(), contentPath.c_str())) {
    *placed = true;
    return 0;
  }
  uint32_t error = GetLastError();
  if (error == ERROR_SUCCESS) return 0;
  DeleteFileW(tempPath.c_str());
  if (error == ERROR_ALREADY_EXISTS) return 0;
  return -static_cast<int>(error);
}
