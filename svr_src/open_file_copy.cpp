/*
 * Turns a copy between two open files into a registration: the source record yields a digest and
 * size, the target's path is registered with them, and the target then reads the stored content
 * through its base handle. Every check and the opening of that content come before the
 * registration, so a refusal leaves the target's bytes and handles alone.
 */
#include "svr_src/open_file_copy.h"

#include <chrono>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "svr_src/background_hasher.h"
#include "svr_src/content_store.h"
#include "svr_src/open_file_io.h"

namespace {

constexpr int kNotSupported = -50;

// The target holds no bytes: made or truncated by its open, and not written
// since.
bool IsEmptyLocked(const OpenFile& file) {
  // Looked at first because startsEmpty stays true after writes have filled temp.
  if (IsUsableHandle(file.temp)) return file.size == 0;
  return file.startsEmpty;
}

// The target's bytes are now the stored content at contentPath.
void TakeStoredContentLocked(OpenFile& file, HANDLE content, const uint8_t digest[kSha1DigestSize],
                             int64_t size) {
  // A background pass may still be reading temp, so it must end before the handle closes.
  WaitForHashingLocked(file);
  ++file.hashGeneration;
  if (IsUsableHandle(file.temp)) CloseHandle(file.temp);
  // A temp already in the store is the store's content file and must stay.
  if (!file.tempInStore && !file.tempPath.empty()) DeleteFileW(file.tempPath.c_str());
  file.temp = nullptr;
  file.tempPath.clear();
  file.tempInStore = false;
  file.nameUnflushed = false;
  if (IsUsableHandle(file.base)) CloseHandle(file.base);
  file.base = content;
  std::copy(digest, digest + kSha1DigestSize, file.baseDigest);
  file.baseDigestKnown = true;
  // Left true, reads without a temp would return no bytes.
  file.startsEmpty = false;
  SetOpenFileSizeLocked(file, size);
  file.hashValid = false;
  file.dirty = false;
  file.lastCommit = std::chrono::steady_clock::now();
}

}  // namespace

int CopyOpenFile(OpenFile& source, OpenFile& target, int64_t sourceOffset, int64_t targetOffset,
                 int64_t length, int64_t* copied) {
  *copied = 0;
  // One record's lock cannot be taken twice.
  if (&source == &target) return kNotSupported;
  std::scoped_lock guards(source.lock, target.lock);
  uint8_t digest[kSha1DigestSize];
  int64_t size = 0;
  if (!StoredVersionOfLocked(source, digest, &size)) return kNotSupported;
  if (sourceOffset >= size) return 0;
  // With a size of 100, a length of 4096 passes and 60 is refused.
  if (sourceOffset != 0 || targetOffset != 0 || length < size) return kNotSupported;
  if (IsOpenFileUnlinked(target) || !IsEmptyLocked(target)) return kNotSupported;

  std::wstring contentPath;
  if (!ContentPath(digest, &contentPath)) return kNotSupported;
  HANDLE content = OpenStoredContent(contentPath);
  if (content == nullptr) return kNotSupported;
  int result = RegisterAtOpenFilePathLocked(target, size, digest, nullptr);
  if (result != 0) {
    CloseHandle(content);
    // kOpenFileUnlinked is positive, so it must not reach the caller as an error code.
    return result == kOpenFileUnlinked ? kNotSupported : result;
  }
  TakeStoredContentLocked(target, content, digest, size);
  *copied = size;
  return 0;
}
