#include "svr_src/content_store.h"

#include <algorithm>
#include <mutex>
#include <cwctype>
#include <string>
#include <vector>

#include "mybase/myfile.h"
#include "mybase/xstrop.h"
#include "platform/file.h"
#include "svr_src/drive_globals.h"
#include "svr_src/trace.h"

namespace {

// The private directory's name starts so; mkdtemp adds six random characters.
constexpr wchar_t kPrivateDirectoryPrefix[] = L"nimbora-drive-";

// Attempts at finding an unused temporary name.
constexpr int kTempNameAttempts = 64;

// Characters of the file's name kept in its temporary file's name.
constexpr size_t kLabelChars = 48;

// Where the private directory was made, to notice a change of the settings.
std::wstring g_privateDirectoryParent;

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

bool EnsurePrivateDirectory(std::wstring* directory, const std::wstring& gone) {
  std::lock_guard<std::mutex> guard(g_privateDirectoryLock);
  if (g_privateDirectory.empty() || g_privateDirectoryParent != g_settings.TempDirectory ||
      g_privateDirectory == gone) {
    std::wstring made;
    if (!CreateUniqueDirectoryW(g_settings.TempDirectory.c_str(), kPrivateDirectoryPrefix, &made)) {
      return false;
    }
    g_privateDirectory = made;
    g_privateDirectoryParent = g_settings.TempDirectory;
  }
  *directory = g_privateDirectory;
  return true;
}

void RemovePrivateDirectory() {
  std::lock_guard<std::mutex> guard(g_privateDirectoryLock);
  if (g_privateDirectory.empty()) return;
  RemoveDirectoryW(g_privateDirectory.c_str());
  g_privateDirectory.clear();
}

int CreatePrivateTempFile(uint64_t number, const std::wstring& label, HANDLE* handle,
                          std::wstring* path) {
  std::wstring directory;
  if (!EnsurePrivateDirectory(&directory)) return -6;
  std::wstring shortLabel = label.substr(0, kLabelChars);
  for (wchar_t& c : shortLabel) {
    if (c == L'/' || c == L'\\' || c < 0x20) c = L'_';
  }
  bool remade = false;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    uint64_t unique = g_privateTempNumber.fetch_add(1) + 1;
    std::wstring name = directory + L"/" + std::to_wstring(number) + L"." +
                        std::to_wstring(unique) + L"-" + shortLabel;
    HANDLE made = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT);
    if (IsUsableHandle(made)) {
      *handle = made;
      *path = std::move(name);
      return 0;
    }
    // The directory was removed under the drive (a cleaner of the
    // temporary directory): a new one is made, once.
    if (GetLastError() == ERROR_PATH_NOT_FOUND && !remade) {
      remade = true;
      if (!EnsurePrivateDirectory(&directory, directory)) return -6;
      continue;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  const uint32_t error = GetLastError();
  DebugLogA("CreatePrivateTempFile", __LINE__, "create error=%d\n", static_cast<int>(error));
  return error != 0 ? -static_cast<int>(error) : -6;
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

namespace {

// The length of a content path's directories (F/xx/yy/zz).
size_t DigestDirectoriesLength() { return g_settings.FinishDirectory.size() + 9; }

}  // namespace

bool MakeDigestDirectories(const std::wstring& contentPath) {
  size_t finishLength = g_settings.FinishDirectory.size();
  size_t firstMade = kNothingMade;
  if (!MakePath(contentPath.c_str(), finishLength + 2, DigestDirectoriesLength(), &firstMade)) return false;
  return FlushMadePath(contentPath.c_str(), firstMade, DigestDirectoriesLength());
}

int DigestDirectoriesFailure() {
  const uint32_t error = GetLastError();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return -static_cast<int>(error);
  return error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? -3 : -1;
}

bool FlushDigestDirectory(const std::wstring& contentPath) {
  return FlushDirectoryW(contentPath.substr(0, DigestDirectoriesLength()).c_str()) != FALSE;
}

namespace {

// What comes before a temporary file takes a content name: its digest
// directories, its read-only modes, and its bytes on the device.
int ReadyForContentName(HANDLE temp, const std::wstring& contentPath) {
  if (!MakeDigestDirectories(contentPath)) return DigestDirectoriesFailure();
  // A content file is never written again: nobody may change it through its
  // permissions either.
  if (!MakeReadOnlyForAll(temp)) return -static_cast<int>(GetLastError());
  // The bytes reach the device before the content name does, and the name
  // before the caller registers it: a registration that survives a power
  // loss never names a content file that did not.
  if (!FlushFileBuffers(temp)) return -static_cast<int>(GetLastError());
  return 0;
}

// Moves the temporary file to its content name in place of what is there.
// Whether a move that failed took the temporary file away all the same: its
// name is gone once the rename (or the copy) is done, and only the flush of
// the content name's directory failed after it. The file is then at its
// content name, no longer at the private one.
bool TempWentAway(const std::wstring& tempPath) {
  return GetFileAttributesW(tempPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

int MoveOverContentName(const std::wstring& tempPath, const std::wstring& contentPath, bool* moved) {
  *moved = true;
  if (!MoveFileExW(tempPath.c_str(), contentPath.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    const int result = -static_cast<int>(GetLastError());
    *moved = TempWentAway(tempPath);
    return result;
  }
  return 0;
}

}  // namespace

int PlaceContent(HANDLE temp, const std::wstring& tempPath, const std::wstring& contentPath,
                 bool* moved) {
  *moved = false;
  if (int result = ReadyForContentName(temp, contentPath)) return result;
  if (MoveFileExW(tempPath.c_str(), contentPath.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    *moved = true;
    return 0;
  }
  uint32_t error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) {
    *moved = TempWentAway(tempPath);
    return -static_cast<int>(error);
  }
  // The stored copy may be old and unused: it is made young for the sweep.
  HANDLE stored = OpenStoredContent(contentPath);
  int64_t storedSize = -1;
  int64_t ownSize = -1;
  const bool damaged = IsUsableHandle(stored) && GetFileSizeEx(stored, &storedSize) &&
                       GetFileSizeEx(temp, &ownSize) && storedSize != ownSize;
  if (IsUsableHandle(stored)) CloseHandle(stored);
  if (!damaged) return 0;
  // A content file of another size than the bytes its name is the digest of
  // is damaged (cut short by a crash, or changed by hand): every version
  // naming it reads as an error, and every registration of these bytes is
  // refused. The caller's bytes, which hash to the name, take its place.
  DebugLogW("PlaceContent", __LINE__, L"content '%ls' held %lld bytes instead of %lld: replaced\n",
            contentPath.c_str(), static_cast<long long>(storedSize), static_cast<long long>(ownSize));
  return MoveOverContentName(tempPath, contentPath, moved);
}

int ReplaceContent(HANDLE temp, const std::wstring& tempPath, const std::wstring& contentPath, bool* moved) {
  *moved = false;
  if (int result = ReadyForContentName(temp, contentPath)) return result;
  return MoveOverContentName(tempPath, contentPath, moved);
}

HANDLE OpenStoredContent(const std::wstring& contentPath) {
  HANDLE stored = CreateFileW(contentPath.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT);
  if (!IsUsableHandle(stored)) return nullptr;
  // The sweep spares files whose status changed lately; setting the modes
  // they already have is such a change.
  MakeReadOnlyForAll(stored);
  return stored;
}

int OpenVersionContent(const std::wstring& contentPath, int64_t size, HANDLE* content) {
  HANDLE handle = CreateFileW(contentPath.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT);
  if (!IsUsableHandle(handle)) {
    // A content file that is gone is damage to the store, as one of another
    // size; other failures (no descriptor left, no access) say what they are.
    const uint32_t error = GetLastError();
    if (error == 0 || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return -static_cast<int>(ERROR_FILE_CORRUPT);
    }
    return -static_cast<int>(error);
  }
  int64_t stored = -1;
  if (!GetFileSizeEx(handle, &stored) || stored != size) {
    DebugLogW("OpenVersionContent", __LINE__, L"content '%ls' holds %lld bytes, the version %lld\n",
              contentPath.c_str(), static_cast<long long>(stored), static_cast<long long>(size));
    CloseHandle(handle);
    return -static_cast<int>(ERROR_FILE_CORRUPT);
  }
  *content = handle;
  return 0;
}

bool DigestOfContentPath(const std::wstring& contentPath, uint8_t digest[kSha1DigestSize]) {
  constexpr size_t kDigits = 2 * kSha1DigestSize;
  if (contentPath.size() < kDigits) return false;
  size_t start = contentPath.size() - kDigits;
  for (size_t i = 0; i < kSha1DigestSize; ++i) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      wchar_t c = contentPath[start + 2 * i + j];
      if (!IsHexDigit(c)) return false;
      int digit = c <= L'9' ? c - L'0' : (std::towlower(static_cast<wint_t>(c)) - L'a' + 10);
      value = value * 16 + digit;
    }
    digest[i] = static_cast<uint8_t>(value);
  }
  return true;
}
