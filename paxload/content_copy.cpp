#include "paxload/content_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mybase/myfile.h"
#include "mybase/xstrop.h"
#include "paxload/console_text.h"
#include "platform/textcodec.h"
#include "mybase/debuglog.h"
#include "platform/winerror.h"

namespace {

// A closed descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Closes now and reports whether the close (and so the last writes) succeeded.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

void l_TraceCopyFailure(const wchar_t* source, const wchar_t* contentPath, uint32_t code) {
  DebugLogW("l_Copy2Finish", 81, L"copy '%ls'-->'%ls', ret=%d\n", source, contentPath,
          static_cast<int>(code));
}

// Writes all of bytes to out.
bool l_WriteAll(int out, const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t w = write(out, bytes + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Copies everything from `in` to `out` through a buffer, hashing the bytes
// as they are written: the digest is that of the copy, whatever happens to
// the source meanwhile (a store through a shared mapping changes neither its
// size nor its change time).
bool l_CopyHashingBytes(int in, int out, uint8_t digest[kSha1DigestSize]) {
  // Small enough to stay in the cache between the read, the hash and the write.
  static constexpr size_t kCopyBufferSize = 256 << 10;
  std::vector<char> buffer(kCopyBufferSize);
  Sha1Context context;
  Sha1Init(&context);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Sha1Update(&context, buffer.data(), static_cast<uint32_t>(n));
    if (!l_WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
  Sha1Final(digest, &context);
  return true;
}

// The private name a copy is written under before it takes the content name:
// the process and a number of its own, since copies of one content may wait
// for their name side by side.
std::string l_PrivatePath(const std::string& target) {
  static std::atomic<uint64_t> written{0};
  return target + "." + std::to_string(getpid()) + "." + std::to_string(++written) + ".part";
}

// The first-level digest directories (256 at most) this process made or
// found, so that later contents need not make them again.
class KnownDirectories {
 public:
  bool Contains(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    return paths_.count(path) != 0;
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    paths_.insert(path);
  }

 private:
  std::mutex lock_;
  std::set<std::string> paths_;
};

KnownDirectories& TheKnownFirstLevels() {
  static KnownDirectories known;
  return known;
}

// Makes the missing digest directories of a content path: all three levels,
// or the last two when the first is known to exist.
// 0, or the errno of the failure.
int l_MakeDigestDirectories(const wchar_t* contentPath, size_t finishLength, bool firstKnown) {
  if (MakePath(contentPath, finishLength + (firstKnown ? 5 : 2), finishLength + 9)) return 0;
  const int error = errno != 0 ? errno : EIO;
  DebugLogW("l_Copy2Finish", 72, L"cd fail: '%ls', ret=%d\n", contentPath, static_cast<int>(GetLastError()));
  return error;
}

// The content name exists already. Its file holds the same bytes (EEXIST
// back), unless its size differs from the private copy's: then it is damaged
// (cut short by a crash, or changed by hand), every version naming it reads
// as an error and every registration of these bytes is refused, so the copy,
// which hashes to the name, replaces it (0).
int l_ReplaceDamagedContent(const std::string& privatePath, const std::string& contentPath) {
  struct stat own;
  struct stat stored;
  if (stat(privatePath.c_str(), &own) != 0 || lstat(contentPath.c_str(), &stored) != 0 ||
      !S_ISREG(stored.st_mode) || stored.st_size == own.st_size) {
    return EEXIST;
  }
  if (rename(privatePath.c_str(), contentPath.c_str()) != 0) return errno;
  DebugLogW("l_NameContents", __LINE__, L"content '%ls' held %lld bytes instead of %lld: replaced\n",
            Utf8ToWideString(contentPath.c_str()).c_str(), static_cast<long long>(stored.st_size),
            static_cast<long long>(own.st_size));
  return 0;
}

// Gives the finished private copy its content name unless that name exists
// with the content (a damaged file there is replaced).
// Returns 0, EEXIST when the content was already there, or another errno.
int l_PublishContent(const std::string& privatePath, const std::string& contentPath) {
  if (renameat2(AT_FDCWD, privatePath.c_str(), AT_FDCWD, contentPath.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno == EEXIST) return l_ReplaceDamagedContent(privatePath, contentPath);
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link never replaces.
  if (link(privatePath.c_str(), contentPath.c_str()) != 0) {
    return errno == EEXIST ? l_ReplaceDamagedContent(privatePath, contentPath) : errno;
  }
  unlink(privatePath.c_str());
  return 0;
}

}  // namespace

LocalFileStamp StampFromStat(const struct stat& st) {
  return LocalFileStamp{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), st.st_ctim};
}

bool SameFileState(const LocalFileStamp& a, const LocalFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.changeTime.tv_sec == b.changeTime.tv_sec && a.changeTime.tv_nsec == b.changeTime.tv_nsec;
}

bool l_ContentPath(const wchar_t* finishDirectory, const uint8_t digest[kSha1DigestSize],
                   std::wstring* contentPath) {
  const size_t finishLength = std::wcslen(finishDirectory);
  if (finishLength > kMaxFinishDirectoryLength) return false;
  char hex[2 * kSha1DigestSize + 1];
  BytesToHex(hex, digest, kSha1DigestSize, "%02x");
  char tail[kContentPathTailLength + 1];
  std::snprintf(tail, sizeof tail, "/%.2s/%.2s/%.2s/%s", hex, hex + 2, hex + 4, hex);
  wchar_t wideTail[kContentPathTailLength + 1];
  AnsiToWide(tail, -1, wideTail, kContentPathTailLength + 1);
  contentPath->assign(finishDirectory);
  contentPath->append(wideTail);
  return true;
}

namespace {

// Writes the content to a private file beside its content name, to take
// that name later (l_NameContents). The bytes come from memory when `bytes`
// is set (the bytes that were hashed), else from the open source `in`, whose
// stamp must still be `expected` after the copy and whose copied bytes must
// hash to `digest`, the digest of the content name. 0, or the error.
int l_WriteContent(int in, const char* bytes, size_t size, const wchar_t* source, const wchar_t* contentPath,
                    size_t finishLength, const LocalFileStamp& expected, const uint8_t* digest,
                    std::string* writtenPath) {
  const std::string target = NarrowText(contentPath);
  const std::string privatePath = l_PrivatePath(target);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  // New content mostly lands in a new last-level directory (there are 16
  // million): the directories are made before the file is opened, the first
  // level only until this process knows it. The finish directory itself is
  // never made.
  const std::string firstLevel = target.substr(0, target.size() - (kContentPathTailLength - 3));
  const bool firstKnown = TheKnownFirstLevels().Contains(firstLevel);
  if (int error = l_MakeDigestDirectories(contentPath, finishLength, firstKnown)) return error;
  if (!firstKnown) TheKnownFirstLevels().Add(firstLevel);
  Fd out(open(privatePath.c_str(), flags, 0644));
  if (out.get() < 0 && errno == ENOENT && firstKnown) {
    // A directory went away meanwhile: all three levels again.
    if (int error = l_MakeDigestDirectories(contentPath, finishLength, false)) return error;
    out.Reset(open(privatePath.c_str(), flags, 0644));
  }
  if (out.get() < 0) {
    const int error = errno;
    l_TraceCopyFailure(source, contentPath, WinErrorFromErrno(error));
    return error;
  }

  int error = 0;
  struct stat st;
  uint8_t copied[kSha1DigestSize] = {};
  if (bytes != nullptr ? !l_WriteAll(out.get(), bytes, size) : !l_CopyHashingBytes(in, out.get(), copied)) {
    error = errno;
  } else if (bytes == nullptr && fstat(in, &st) != 0) {
    error = errno;
  } else if (bytes == nullptr && !SameFileState(StampFromStat(st), expected)) {
    error = kChangedWhileRead;  // written to while it was copied
  } else if (bytes == nullptr && std::memcmp(copied, digest, kSha1DigestSize) != 0) {
    error = kChangedWhileRead;  // not the bytes that were hashed: written to in between
  } else if (!out.Close()) {
    error = errno;
  }
  if (error == 0) {
    *writtenPath = privatePath;
    return 0;
  }
  unlink(privatePath.c_str());
  l_TraceCopyFailure(source, contentPath,
                     error == kChangedWhileRead ? ERROR_SHARING_VIOLATION : WinErrorFromErrno(error));
  return error;
}

// Flushes everything written on the file system of the open directory fd
// to the device. False (with errno) when that failed.
bool l_FlushFileSystem(int fd) { return syncfs(fd) == 0; }

// Whether the store holds this content already: something under its name,
// and, for a regular file, of its size (one of another size is damaged, and
// a copy is made to replace it).
bool l_ContentInPlace(const wchar_t* contentPath, int64_t size) {
  struct stat st;
  if (lstat(NarrowText(contentPath).c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_size == size;
}

}  // namespace

std::string l_FailureText(int error) {
  if (error == kChangedWhileRead) return "it changed while it was read";
  return std::strerror(error);
}

int l_Copy2Finish(const wchar_t* source, const wchar_t* contentPath, size_t finishLength,
                  const LocalFileStamp& expected, const uint8_t digest[kSha1DigestSize], std::string* privatePath) {
  privatePath->clear();
  if (l_ContentInPlace(contentPath, expected.size)) return 0;
  return l_CopyAgain2Finish(source, contentPath, finishLength, expected, digest, privatePath);
}

int l_CopyAgain2Finish(const wchar_t* source, const wchar_t* contentPath, size_t finishLength,
                       const LocalFileStamp& expected, const uint8_t digest[kSha1DigestSize],
                       std::string* privatePath) {
  privatePath->clear();
  Fd in(open(NarrowText(source).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    const int error = errno;
    l_TraceCopyFailure(source, contentPath, WinErrorFromErrno(error));
    return error;
  }
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !SameFileState(StampFromStat(st), expected)) {
    l_TraceCopyFailure(source, contentPath, ERROR_SHARING_VIOLATION);
    return kChangedWhileRead;
  }
  return l_WriteContent(in.get(), nullptr, 0, source, contentPath, finishLength, expected, digest, privatePath);
}

int l_PlaceContent(const char* bytes, size_t size, const wchar_t* source, const wchar_t* contentPath,
                   size_t finishLength, std::string* privatePath) {
  privatePath->clear();
  if (l_ContentInPlace(contentPath, static_cast<int64_t>(size))) return 0;
  return l_WriteContent(-1, bytes, size, source, contentPath, finishLength, LocalFileStamp{}, nullptr,
                        privatePath);
}

void l_NameContents(const wchar_t* finishDirectory, std::vector<PrivateContent>* contents) {
  if (contents->empty()) return;
  const std::string finish = NarrowText(finishDirectory);
  Fd directory(open(finish.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool flushed = directory.get() >= 0 && l_FlushFileSystem(directory.get());
  const int flushError = errno;
  for (PrivateContent& content : *contents) {
    content.named = false;
    content.error = 0;
    const std::string target = NarrowText(content.contentPath.c_str());
    int err = flushError;
    if (flushed && content.replace) {
      err = rename(content.privatePath.c_str(), target.c_str()) == 0 ? 0 : errno;
    } else if (flushed) {
      err = l_PublishContent(content.privatePath, target);
    }
    if (err == 0 || err == EEXIST) {
      // EEXIST: placed meanwhile by another uploader, the same bytes.
      if (err == EEXIST) unlink(content.privatePath.c_str());
      content.named = true;
      continue;
    }
    unlink(content.privatePath.c_str());
    content.error = err;
    l_TraceCopyFailure(Utf8ToWideString(content.privatePath.c_str()).c_str(), content.contentPath.c_str(),
                       WinErrorFromErrno(err));
  }
  // The names, and the digest directories made for them, reach the device
  // before any registration names them.
  if (flushed && !l_FlushFileSystem(directory.get())) {
    const int error = errno;
    for (PrivateContent& content : *contents) {
      if (!content.named) continue;
      content.named = false;
      content.error = error;
      l_TraceCopyFailure(Utf8ToWideString(finish.c_str()).c_str(), content.contentPath.c_str(),
                         WinErrorFromErrno(error));
    }
  }
}
