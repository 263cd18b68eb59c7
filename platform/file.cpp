/*
 * Provides the Win32 file calls on top of POSIX ones: opening, reading, writing, seeking,
 * attributes, times, renaming, copying and listing. Wide paths become UTF-8 once on entry, the
 * system call runs, and a failing errno is turned into a Windows code left as the last error. An
 * open file and a directory listing share one heap-allocated handle type, told apart by whether it
 * holds a directory stream; the data calls refuse listings, and the handle lives until it is
 * closed. Copies are built under a temporary name beside the target and renamed into place. A
 * lock-guarded spare descriptor keeps directory flushes possible when descriptors run out.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/textcodec.h"

// One open file or listing. A listing keeps its directory stream and mask.
struct PlatformFile {
  // Owned by the handle and closed with it. It stays -1 in a listing, whose stream has a
  // descriptor of its own.
  int fd = -1;
  DWORD access = 0;
  DWORD shareMode = 0;
  bool isDirectory = false;
  std::string path;           // UTF-8, as opened
  // Acted on by CloseHandle, which unlinks the stored path just before it closes the descriptor.
  bool deleteOnClose = false;
  // Non-null exactly for handles made by FindFirstFileW. CloseHandle picks closedir or close by
  // it, and the data calls reject the handle when it is set.
  DIR* listing = nullptr;
  std::wstring mask;
};

namespace {

// Returns FALSE so that a caller can set the last error and leave in one statement. Functions that
// return a HANDLE or a DWORD must return their own failure value after it.
BOOL Fail(uint32_t code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailErrno(int err) { return Fail(WinErrorFromErrno(err)); }

// The gate for calls that work on a descriptor. A directory opened through CreateFileW passes it,
// so those calls can still meet errors particular to directories.
bool Usable(HANDLE h) { return IsUsableHandle(h) && h->listing == nullptr && h->fd >= 0; }

std::string LocalPath(const wchar_t* path) { return WideToUtf8String(path); }

// Works on the text alone: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives "." because a
// relative name lives in the current directory.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ENOENT names a missing file (2) when the parent directory exists, else a
// missing path (3), as the Windows calls tell the two apart.
uint32_t MissingCode(const std::string& path) {
  struct stat info;
  std::string parent = ParentOf(path);
  if (stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

// Takes the errno as an argument because MissingCode calls stat, which may overwrite the global
// one. ENOTDIR means that a component used as a directory is something else, hence a bad path
// rather than a missing file.
uint32_t CodeForPathErrno(int err, const std::string& path) {
  if (err == ENOENT) return MissingCode(path);
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return WinErrorFromErrno(err);
}

BOOL FailPath(int err, const std::string& path) { return Fail(CodeForPathErrno(err, path)); }

// Execute access counts as reading, since the descriptor has to be readable for either.
bool WantsRead(DWORD access) {
  return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | GENERIC_EXECUTE)) != 0;
}
bool WantsWrite(DWORD access) {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
}
// True only when append is asked for without any general write right. GENERIC_WRITE together with
// FILE_APPEND_DATA therefore opens an ordinary writable file that can be written at any position.
bool WantsAppendOnly(DWORD access) {
  return (access & FILE_APPEND_DATA) != 0 && !WantsWrite(access);
}

FILETIME TimeFromTimespec(const struct timespec& t) {
  return FileTimeFromUnix(static_cast<int64_t>(t.tv_sec), static_cast<int64_t>(t.tv_nsec));
}

struct timespec TimespecFromFileTime(const FILETIME& time) {
  int64_t seconds = 0, nanoseconds = 0;
  UnixFromFileTime(time, &seconds, &nanoseconds);
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(nanoseconds);
  return t;
}

// Applies the Unix convention that a leading dot hides a name: "/a/.cfg" is hidden, "/a/cfg" is
// not. The entries "." and ".." are excluded, as a listing would otherwise show them as hidden.
bool IsHiddenName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Read-only means that no write bit is set for anyone, not that this process may not write.
// FILE_ATTRIBUTE_NORMAL is returned only when no other attribute applies: mode 0444 on ".x" gives
// read-only plus hidden, mode 0644 on "x" gives normal.
DWORD AttributesOf(const struct stat& info, const std::string& path) {
  DWORD attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (IsHiddenName(path)) attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Birth time where the file system keeps one, else the last status change.
struct timespec CreationTimeOf(int dirFd, const char* name, int flags, const struct stat& info) {
  struct statx extended;
  // A successful statx does not promise a birth time; the returned mask says whether the file
  // system supplied it. Callers holding a descriptor pass an empty name with AT_EMPTY_PATH, which
  // makes statx describe the descriptor itself.
  if (statx(dirFd, name, flags, STATX_BTIME, &extended) == 0 &&
      (extended.stx_mask & STATX_BTIME) != 0) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(extended.stx_btime.tv_sec);
    t.tv_nsec = static_cast<long>(extended.stx_btime.tv_nsec);
    return t;
  }
  return info.st_ctim;
}

void SplitSize(uint64_t size, DWORD* high, DWORD* low) {
  *high = static_cast<DWORD>(size >> 32);
  *low = static_cast<DWORD>(size);
}

// The new handle takes over fd, and CloseHandle releases both. The last error is left alone, so
// callers set it before calling this.
HANDLE NewHandle(int fd, DWORD access, DWORD shareMode, bool isDirectory, std::string path,
                 bool deleteOnClose) {
  auto* file = new PlatformFile;
  file->fd = fd;
  file->access = access;
  file->shareMode = shareMode;
  file->isDirectory = isDirectory;
  file->path = std::move(path);
  file->deleteOnClose = deleteOnClose;
  return file;
}

HANDLE OpenDirectory(const std::string& path, DWORD access, DWORD shareMode, DWORD disposition,
                     DWORD flags) {
  // Checked before the backup flag, so CREATE_NEW on an existing directory reports that the name
  // is taken whatever the flags are.
  if (disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, and only with a disposition that
  // leaves its content as it is. CREATE_ALWAYS and TRUNCATE_EXISTING would have to empty it and
  // are refused.
  if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 ||
      (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FailPath(errno, path);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return NewHandle(fd, access, shareMode, true, path, false);
}

// Opens path with the given open flags, retrying when a signal interrupts.
int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  // The loop repeats only for EINTR; after any other failure errno is still that of the last open,
  // and callers rely on reading it.
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// ---- Open and close ---------------------------------------------------------

HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD shareMode, DWORD disposition,
                   DWORD flagsAndAttributes) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The range test relies on the dispositions being consecutive from CREATE_NEW to
  // TRUNCATE_EXISTING. Truncating needs write access, so asking for it on a read-only handle is a
  // parameter error before the disk is touched.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !WantsWrite(access))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string local = LocalPath(path);
  const bool noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  struct stat info;
  // This first look only routes directories and, when links are not followed, special files. The
  // name can change before the open, which is why the descriptor is examined again afterwards.
  int looked = noFollow ? lstat(local.c_str(), &info) : stat(local.c_str(), &info);
  if (looked == 0 && S_ISDIR(info.st_mode)) {
    return OpenDirectory(local, access, shareMode, disposition, flagsAndAttributes);
  }
  if (looked == 0 && noFollow && !S_ISREG(info.st_mode)) {
    // Whatever holds the name, a new file cannot have it; other dispositions
    // are told that it is no file they may open.
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      SetLastError(S_ISLNK(info.st_mode) ? ERROR_INVALID_NAME : ERROR_ACCESS_DENIED);
    }
    return INVALID_HANDLE_VALUE;
  }

  int flags = O_CLOEXEC;
  if (WantsAppendOnly(access)) {
    flags |= WantsRead(access) ? O_RDWR | O_APPEND : O_WRONLY | O_APPEND;
  } else if (WantsWrite(access)) {
    flags |= WantsRead(access) ? O_RDWR : O_WRONLY;
  } else {
    // Also reached when neither reading nor writing is asked for, as in a query for attributes,
    // because open needs some access mode.
    flags |= O_RDONLY;
  }
  // O_NOFOLLOW makes the open fail if a link took the name after the first look. O_NONBLOCK keeps
  // the open from waiting for a peer if a FIFO took it; the flag is removed once the descriptor is
  // known to be a regular file.
  if (noFollow) flags |= O_NOFOLLOW | O_NONBLOCK;
  // Used only when the file is created, and reduced further by the umask. A temporary file keeps
  // just the owner's bits: 0666 becomes 0600 and 0444 becomes 0400.
  mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if ((flagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0) mode &= 0600;

  // Creating dispositions first try an exclusive create, so that the caller
  // learns whether the file existed (last error 183) without a race.
  int fd = -1;
  bool existed = false;
  // Another round happens only when the exclusive create finds the name and the plain open then
  // does not. A dangling link gives that pair of answers each time, so the count is bounded; after
  // eight rounds the ENOENT is reported.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    switch (disposition) {
      case CREATE_NEW:
        fd = OpenRetrying(local, flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
          SetLastError(ERROR_FILE_EXISTS);
          return INVALID_HANDLE_VALUE;
        }
        break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS:
        fd = OpenRetrying(local, flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
          existed = true;
          fd = OpenRetrying(local, flags | (disposition == CREATE_ALWAYS ? O_TRUNC : 0), mode);
          // Removed between the two opens: create again.
          if (fd < 0 && errno == ENOENT) continue;
        }
        break;
      case OPEN_EXISTING:
        fd = OpenRetrying(local, flags, 0);
        existed = true;
        break;
      case TRUNCATE_EXISTING:
        fd = OpenRetrying(local, flags | O_TRUNC, 0);
        existed = true;
        break;
    }
    // Any failure that reaches this point is final. Nothing may touch errno between here and the
    // FailPath below.
    if (fd < 0) break;
  }
  if (fd < 0) {
    FailPath(errno, local);
    return INVALID_HANDLE_VALUE;
  }
  // Tests the descriptor rather than the name, so what is checked is what was opened even if the
  // name has changed again.
  if (fstat(fd, &info) == 0 && (S_ISDIR(info.st_mode) || (noFollow && !S_ISREG(info.st_mode)))) {
    // Became a directory (or, unfollowed, something other than a file) after
    // the first look.
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (noFollow) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return NewHandle(fd, access, shareMode, false, local,
                   (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
}

// Accepts files and listings alike. The handle is freed even when closing fails, so it must not be
// used or closed again after either result.
BOOL CloseHandle(HANDLE handle) {
  if (!IsUsableHandle(handle)) return Fail(ERROR_INVALID_HANDLE);
  bool ok = true;
  int err = 0;
  if (handle->listing != nullptr) {
    if (closedir(handle->listing) != 0) {
      ok = false;
      err = errno;
    }
  } else if (handle->fd >= 0) {
    if (handle->deleteOnClose) unlink(handle->path.c_str());
    // EINTR counts as closed: Linux has already released the descriptor by then, and a second
    // close could hit one that another thread has just been given.
    if (close(handle->fd) != 0 && errno != EINTR) {
      ok = false;
      err = errno;
    }
  }
  delete handle;
  return ok ? TRUE : FailErrno(err);
}

// ---- Data ---------------------------------------------------------------------

namespace {

// The value -1 selects read or write instead of pread or pwrite. ReadFileAt and WriteFileAt must
// therefore reject negative offsets themselves, or an offset of -1 would silently use the file
// pointer.
constexpr int64_t kAtFilePointer = -1;

// Reads until toRead bytes arrived or the end of the file, at the file
// pointer (offset kAtFilePointer) or at offset. *bytesRead counts what
// arrived, also on failure.
BOOL ReadAll(HANDLE file, void* buffer, DWORD toRead, int64_t offset, DWORD* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && toRead > 0) return Fail(ERROR_INVALID_PARAMETER);
  auto* bytes = static_cast<char*>(buffer);
  DWORD done = 0;
  // One read may return less than was asked, so the loop goes on from what has arrived. Asking for
  // 100 bytes at offset 50 of a 120-byte file gets 70, then 0, and ends as a success with a count
  // of 70.
  while (done < toRead) {
    ssize_t got = offset == kAtFilePointer
                      ? read(file->fd, bytes + done, toRead - done)
                      : pread(file->fd, bytes + done, toRead - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (bytesRead != nullptr) *bytesRead = done;
      // Reading a directory handle gives EISDIR, which is reported as denied access.
      return FailErrno(errno == EISDIR ? EACCES : errno);
    }
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return TRUE;
}

// Writes all toWrite bytes at the file pointer (offset kAtFilePointer) or at
// offset. *bytesWritten counts what went out, also on failure.
BOOL WriteAll(HANDLE file, const void* buffer, DWORD toWrite, int64_t offset,
              DWORD* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && toWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const char*>(buffer);
  DWORD done = 0;
  // A short write is continued from where it stopped. If a later round fails, the earlier bytes
  // are already in the file, which is why the count is given on failure too.
  while (done < toWrite) {
    ssize_t put = offset == kAtFilePointer
                      ? write(file->fd, bytes + done, toWrite - done)
                      : pwrite(file->fd, bytes + done, toWrite - done, offset + done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      if (bytesWritten != nullptr) *bytesWritten = done;
      // The handle passed Usable, so EBADF here means that the descriptor was not opened for
      // writing; the caller is told that access is denied, not that the handle is invalid.
      return FailErrno(errno == EBADF ? EACCES : errno);
    }
    done += static_cast<DWORD>(put);
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* bytesRead) {
  return ReadAll(file, buffer, toRead, kAtFilePointer, bytesRead);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* bytesWritten) {
  return WriteAll(file, buffer, toWrite, kAtFilePointer, bytesWritten);
}

BOOL ReadFileAt(HANDLE file, void* buffer, DWORD toRead, int64_t offset, DWORD* bytesRead) {
  if (offset < 0) {
    if (bytesRead != nullptr) *bytesRead = 0;
    // A bad handle takes precedence over a bad offset, the same order of checks as in ReadAll.
    return Usable(file) ? Fail(ERROR_NEGATIVE_SEEK) : Fail(ERROR_INVALID_HANDLE);
  }
  return ReadAll(file, buffer, toRead, offset, bytesRead);
}

BOOL WriteFileAt(HANDLE file, const void* buffer, DWORD toWrite, int64_t offset,
                 DWORD* bytesWritten) {
  if (offset < 0) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    return Usable(file) ? Fail(ERROR_NEGATIVE_SEEK) : Fail(ERROR_INVALID_HANDLE);
  }
  return WriteAll(file, buffer, toWrite, offset, bytesWritten);
}

// Works out the absolute target first and then seeks once from the start, so that overflow and a
// negative result can be told apart. *newPosition is written only on success, and a target beyond
// the end of the file is allowed.
BOOL SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, DWORD method) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  int64_t base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT: {
      off_t current = lseek(file->fd, 0, SEEK_CUR);
      if (current < 0) return FailErrno(errno);
      base = current;
      break;
    }
    case FILE_END: {
      struct stat info;
      if (fstat(file->fd, &info) != 0) return FailErrno(errno);
      base = info.st_size;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  // Tests for overflow without performing it, as signed overflow is undefined. With base 10, a
  // distance of INT64_MAX is caught here, while a distance of -20 passes and is refused below as a
  // negative position.
  if ((distance < 0 && base < INT64_MIN - distance) ||
      (distance > 0 && base > INT64_MAX - distance)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const int64_t target = base + distance;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) return FailErrno(errno);
  if (newPosition != nullptr) *newPosition = target;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method) {
  // Without a high half the low one is a signed 32-bit distance, so -1 means one byte back.
  int64_t distance = distanceLow;
  if (distanceHigh != nullptr) {
    // With a high half the low one is plain bits, so it passes through uint32_t first; otherwise a
    // low half with its top bit set would fill the high half with ones. High 1 and low 0 make
    // 4294967296; high -1 and low -10 make -10.
    distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                    static_cast<uint32_t>(distanceLow));
  }
  int64_t position = 0;
  if (!SetFilePointerEx(file, distance, &position, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh == nullptr && position > UINT32_MAX) {
    // The new position does not fit the one half the caller can receive; the
    // pointer has moved, as it does on Windows.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
  // Position 4294967295 has the same low half as INVALID_SET_FILE_POINTER. Clearing the last error
  // lets a caller tell that valid result from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

BOOL GetFileSizeEx(HANDLE file, int64_t* size) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat info;
  if (fstat(file->fd, &info) != 0) return FailErrno(errno);
  *size = info.st_size;
  return TRUE;
}

// Returns the low 32 bits and hands out the rest through sizeHigh: a size of 4294967297 gives 1
// and a high half of 1. The last error is cleared on success because a low half of all ones equals
// INVALID_FILE_SIZE.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  int64_t size = 0;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

// The file pointer is the new length, so callers seek first: with the pointer at 100, a longer
// file is cut to 100 bytes and a shorter one grows, its new part reading as zeros.
BOOL SetEndOfFile(HANDLE file) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  off_t position = lseek(file->fd, 0, SEEK_CUR);
  if (position < 0) return FailErrno(errno);
  int rc;
  do {
    rc = ftruncate(file->fd, position);
  } while (rc != 0 && errno == EINTR);
  // ftruncate reports a descriptor that is not open for writing as EINVAL or EBADF; both become
  // denied access.
  if (rc != 0) return FailErrno(errno == EINVAL || errno == EBADF ? EACCES : errno);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  if (fsync(file->fd) != 0) return FailErrno(errno);
  return TRUE;
}

namespace {

// A descriptor the process keeps for flushing a directory when it has no
// other left. A file that took its name must have that name flushed before
// anyone relies on it, and a program that holds every descriptor the limit
// allows (each written file it keeps open holds one) would otherwise stop
// every such flush, and with it every close, until it lets one go.
struct SpareDescriptor {
  std::mutex lock;
  int fd = -1;
};

// The object is never deleted, so a thread that still flushes while the process shuts down does
// not meet a destroyed mutex.
SpareDescriptor& TheSpareDescriptor() {
  static SpareDescriptor* spare = new SpareDescriptor;  // used until the process ends
  return *spare;
}

// The caller holds the lock. A failed open leaves -1 in place, and the next flush tries again.
void KeepSpareDescriptor(SpareDescriptor& spare) {
  if (spare.fd < 0) spare.fd = OpenRetrying("/dev/null", O_RDONLY | O_CLOEXEC, 0);
}

// Takes over fd and closes it on either outcome. The fsync errno is saved first because close may
// overwrite it.
int SyncOpenDirectory(int fd) {
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

// fsync of a directory: 0 or the errno of the failure.
int SyncDirectory(const std::string& directory) {
  SpareDescriptor& spare = TheSpareDescriptor();
  {
    // The spare has to be taken while descriptors are still to be had. The lock is dropped before
    // the ordinary open and fsync, so normal flushes do not wait for each other.
    std::lock_guard<std::mutex> hold(spare.lock);
    KeepSpareDescriptor(spare);
  }
  int fd = OpenRetrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) return SyncOpenDirectory(fd);
  if (errno != EMFILE && errno != ENFILE) return errno;
  // Only one thread at a time may trade in the spare. Giving it up frees a slot for the directory,
  // and SyncOpenDirectory closes that before the spare is taken again, still under the lock. If
  // another part of the process grabs the slot in between, the second open fails and its errno is
  // returned.
  std::lock_guard<std::mutex> hold(spare.lock);
  if (spare.fd < 0) return EMFILE;
  close(spare.fd);
  spare.fd = -1;
  fd = OpenRetrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const int err = fd >= 0 ? SyncOpenDirectory(fd) : errno;
  KeepSpareDescriptor(spare);
  return err;
}

}  // namespace

BOOL FlushDirectoryW(const wchar_t* directory) {
  if (directory == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string local = LocalPath(directory);
  int err = SyncDirectory(local);
  if (err != 0) return FailPath(err, local);
  return TRUE;
}

// ---- Information --------------------------------------------------------------

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Times before 1601 are clamped to the FILETIME origin.
  int64_t ticks = seconds * static_cast<int64_t>(FILETIME_TICKS_PER_SECOND) + nanoseconds / 100 +
                  static_cast<int64_t>(FILETIME_UNIX_EPOCH);
  // The count is signed up to here so that a date before the origin shows as negative instead of
  // wrapping to a huge unsigned value.
  if (ticks < 0) ticks = 0;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return time;
}

// Splits a FILETIME into whole seconds and a remainder between 0 and 999999900 nanoseconds, in
// steps of 100. Either output may be null.
void UnixFromFileTime(const FILETIME& time, int64_t* seconds, int64_t* nanoseconds) {
  const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  const int64_t sinceEpoch = static_cast<int64_t>(ticks - FILETIME_UNIX_EPOCH);
  const auto perSecond = static_cast<int64_t>(FILETIME_TICKS_PER_SECOND);
  int64_t s = sinceEpoch / perSecond;
  int64_t rest = sinceEpoch % perSecond;
  // Division rounds toward zero, but a timespec needs a non-negative nanosecond part. One tick
  // before 1970 gives s 0 and rest -1, corrected to -1 second and 9999999 ticks, which is
  // 999999900 nanoseconds.
  if (rest < 0) {
    rest += perSecond;
    --s;
  }
  if (seconds != nullptr) *seconds = s;
  if (nanoseconds != nullptr) *nanoseconds = rest * 100;
}

// Everything but the hidden attribute comes from the descriptor; that one is judged by the path
// the file was opened under. Directories report size 0.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return FailErrno(errno);
  std::memset(info, 0, sizeof *info);
  info->dwFileAttributes = AttributesOf(st, file->path);
  info->ftCreationTime = TimeFromTimespec(CreationTimeOf(file->fd, "", AT_EMPTY_PATH, st));
  info->ftLastAccessTime = TimeFromTimespec(st.st_atim);
  info->ftLastWriteTime = TimeFromTimespec(st.st_mtim);
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  SplitSize(S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size), &info->nFileSizeHigh,
            &info->nFileSizeLow);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // The inode number serves as the file index. Together with the volume number it lets a caller
  // see that two handles refer to the same file.
  SplitSize(static_cast<uint64_t>(st.st_ino), &info->nFileIndexHigh, &info->nFileIndexLow);
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return FailErrno(errno);
  if (creation != nullptr) {
    *creation = TimeFromTimespec(CreationTimeOf(file->fd, "", AT_EMPTY_PATH, st));
  }
  if (lastAccess != nullptr) *lastAccess = TimeFromTimespec(st.st_atim);
  if (lastWrite != nullptr) *lastWrite = TimeFromTimespec(st.st_mtim);
  return TRUE;
}

// The creation time is accepted but not applied, since futimens takes only the access and write
// times.
BOOL SetFileTime(HANDLE file, const FILETIME* /*creation*/, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  if (!Usable(file)) return Fail(ERROR_INVALID_HANDLE);
  struct timespec times[2];
  // A null argument must leave its time unchanged, and UTIME_OMIT says so; futimens then ignores
  // tv_sec, which needs no value.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lastAccess != nullptr) times[0] = TimespecFromFileTime(*lastAccess);
  if (lastWrite != nullptr) times[1] = TimespecFromFileTime(*lastWrite);
  if (futimens(file->fd, times) != 0) return FailErrno(errno);
  return TRUE;
}

// Follows links, so a link reports its target's attributes but is judged hidden by its own name. A
// dangling link counts as missing.
DWORD GetFileAttributesW(const wchar_t* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string local = LocalPath(path);
  struct stat st;
  if (stat(local.c_str(), &st) != 0) {
    FailPath(errno, local);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st, local);
}

// Changes the mode through the descriptor, so it reaches the open file even if its name has moved.
// Mode 0444 also drops the execute bits. Permissions are checked at open, so handles already open
// for writing can go on writing.
BOOL MakeReadOnlyForAll(HANDLE file) {
  if (!IsUsableHandle(file) || file->fd < 0) return Fail(ERROR_INVALID_HANDLE);
  if (fchmod(file->fd, 0444) != 0) return FailErrno(errno);
  return TRUE;
}

// Only the read-only attribute has an effect; the others are ignored. Setting it removes the write
// bits for everyone, clearing it gives write back to the owner alone: 0664 becomes 0444 and then
// 0644.
BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string local = LocalPath(path);
  struct stat st;
  if (stat(local.c_str(), &st) != 0) return FailPath(errno, local);
  mode_t mode = st.st_mode & 07777;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode |= S_IWUSR;
  }
  // When the mode would not change, chmod is skipped, so a caller who does not own the file can
  // still succeed.
  if (mode != (st.st_mode & 07777) && chmod(local.c_str(), mode) != 0) return FailErrno(errno);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(const wchar_t* path, ULONGLONG* freeBytesAvailable,
                         ULONGLONG* totalBytes, ULONGLONG* totalFreeBytes) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string local = LocalPath(path);
  struct statvfs volume;
  if (statvfs(local.c_str(), &volume) != 0) return FailPath(errno, local);
  // statvfs counts blocks in units of f_frsize; f_bsize stands in only where that is zero. The
  // available count leaves out blocks reserved for privileged users, so it can be smaller than the
  // total free count.
  const ULONGLONG unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  if (freeBytesAvailable != nullptr) *freeBytesAvailable = ULONGLONG{volume.f_bavail} * unit;
  if (totalBytes != nullptr) *totalBytes = ULONGLONG{volume.f_blocks} * unit;
  if (totalFreeBytes != nullptr) *totalFreeBytes = ULONGLONG{volume.f_bfree} * unit;
  return TRUE;
}

// ---- Names --------------------------------------------------------------------

namespace {

// Moves from onto to without ever replacing an existing to: atomic where the
// file system supports it, else through a hard link. errno on failure.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These three errors mean that the flag or the call is not supported here, so the other ways are
  // tried. Any other errno, EEXIST included, is the real answer and is left for the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  struct stat info;
  if (lstat(from.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) {
    // No hard links for directories: check, then rename (a race remains only
    // on file systems without the atomic form).
    if (lstat(to.c_str(), &info) == 0) {
      errno = EEXIST;
      return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
  }
  // link fails with EEXIST when the target exists, which gives the no-replace guarantee. For a
  // moment both names refer to the file; the old one is removed only after the new one is there.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

// A name in to's directory for a copy in progress.
int CreateTemporarySibling(const std::string& to, std::string* temporary) {
  // The name is tried in the target's own directory so that the final rename stays within one file
  // system. For "/d/x" and process 42 the first try is "/d/x.42.0.partial"; only a name already
  // taken moves on to the next number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld.%d.partial", static_cast<long>(getpid()), attempt);
    *temporary = to + suffix;
    int fd = OpenRetrying(*temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Returns false with errno set by the failing call. The inner loop is needed because one write may
// take only part of the buffer.
bool CopyBytes(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    ssize_t done = 0;
    while (done < got) {
      ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

// fsync of the directory holding path: 0 or the errno of the failure.
int FlushParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return SyncDirectory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

// Copies from into a temporary sibling of to, then puts it in place (replacing
// or not); with flush, the copy's data reaches the device before it takes the
// name. errno-style result: 0 or the errno of the failure; EEXIST when
// !replace and to exists.
int CopyIntoPlace(const std::string& from, const std::string& to, bool replace, bool flush = false) {
  int in = OpenRetrying(from, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return errno;
  struct stat info;
  if (fstat(in, &info) != 0 || S_ISDIR(info.st_mode)) {
    int err = S_ISDIR(info.st_mode) ? EISDIR : errno;
    close(in);
    return err;
  }
  // Only spares a copy that would be thrown away. The target may still appear during the copy, and
  // RenameNoReplace gives the binding answer.
  if (!replace && access(to.c_str(), F_OK) == 0) {
    close(in);
    return EEXIST;
  }
  std::string temporary;
  int out = CreateTemporarySibling(to, &temporary);
  if (out < 0) {
    int err = errno;
    close(in);
    return err;
  }
  int err = 0;
  if (!CopyBytes(in, out)) err = errno;
  close(in);
  if (err == 0) {
    // The temporary file is private (0600) while it fills and gets the source's mode only once
    // complete. The times are set after the last write, which would otherwise renew the write
    // time.
    fchmod(out, info.st_mode & 07777);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(out, times);
  }
  // The data must be on the device before the rename; after a crash the new name could otherwise
  // stand for a file with incomplete content. A close error also counts, as some file systems
  // report a failed write only then.
  if (flush && err == 0 && fsync(out) != 0) err = errno;
  if (close(out) != 0 && err == 0) err = errno;
  if (err == 0) {
    bool placed = replace ? rename(temporary.c_str(), to.c_str()) == 0
                          : RenameNoReplace(temporary, to);
    if (!placed) err = errno;
  }
  // After any failure the target has not been replaced, and the temporary file is all there is to
  // remove.
  if (err != 0) unlink(temporary.c_str());
  return err;
}

}  // namespace

// Removes the name at once, even while the file is open; existing descriptors keep working on its
// data. A link is removed itself, not its target.
BOOL DeleteFileW(const wchar_t* path) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string local = LocalPath(path);
  if (unlink(local.c_str()) != 0) return FailPath(errno, local);
  return TRUE;
}

BOOL RemoveDirectoryW(const wchar_t* path) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string local = LocalPath(path);
  if (rmdir(local.c_str()) != 0) {
    if (errno == ENOTDIR) {
      struct stat info;
      // rmdir gives ENOTDIR both when the name is a file and when something above it is one. If
      // stat finds the name, it is the first case; otherwise the errno that stat left goes on to
      // FailPath.
      if (stat(local.c_str(), &info) == 0) return Fail(ERROR_DIRECTORY);
    }
    // POSIX lets rmdir report a directory that still has entries as EEXIST; taken as it is, that
    // would read as a name clash.
    if (errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    return FailPath(errno, local);
  }
  return TRUE;
}

BOOL CreateDirectoryW(const wchar_t* path, void* securityAttributes) {
  if (path == nullptr || securityAttributes != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string local = LocalPath(path);
  if (mkdir(local.c_str(), 0777) != 0) {
    // For mkdir a missing component can only lie above the new name, so the path code is given
    // without asking MissingCode.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno(errno);
  }
  return TRUE;
}

BOOL MoveFileExW(const wchar_t* existingPath, const wchar_t* newPath, DWORD flags) {
  if (existingPath == nullptr || newPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string from = LocalPath(existingPath);
  const std::string to = LocalPath(newPath);
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  const bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
  // The new name's directory is flushed last: once that is done, the name
  // and (for a copy) its bytes are on the device.
  auto done = [&] {
    if (!writeThrough) return TRUE;
    // A failed flush returns FALSE although the move has already taken place, so a caller must not
    // assume that the old name still exists.
    int err = FlushParentDirectory(to);
    return err == 0 ? TRUE : FailErrno(err);
  };
  // The rename is always tried first, and the branches below sort out the errno it left. Each of
  // them has to read errno before making a call that could change it.
  bool moved = replace ? rename(from.c_str(), to.c_str()) == 0 : RenameNoReplace(from, to);
  if (moved) return done();
  if (errno == EEXIST || (!replace && errno == ENOTEMPTY)) return Fail(ERROR_ALREADY_EXISTS);
  if (errno == EXDEV) {
    if ((flags & MOVEFILE_COPY_ALLOWED) == 0) return Fail(ERROR_NOT_SAME_DEVICE);
    struct stat info;
    // Only single files are copied across file systems; a directory is refused even with
    // MOVEFILE_COPY_ALLOWED.
    if (lstat(from.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return Fail(ERROR_NOT_SAME_DEVICE);
    }
    int err = CopyIntoPlace(from, to, replace, writeThrough);
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err != 0) return FailPath(err, from);
    // The source goes only once the complete copy holds the new name, so a failure before this
    // leaves the original in place. The result of this unlink is not checked.
    unlink(from.c_str());
    return done();
  }
  if (errno == ENOENT) {
    // Tell a missing source (2/3) from a missing target directory (3).
    if (access(from.c_str(), F_OK) != 0) return FailPath(ENOENT, from);
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  if (replace && (errno == EISDIR || errno == ENOTEMPTY)) return Fail(ERROR_ACCESS_DENIED);
  return FailErrno(errno);
}

// Never replaces an existing target, but falls back to copying when the target lies on another
// file system.
BOOL MoveFileW(const wchar_t* existingPath, const wchar_t* newPath) {
  return MoveFileExW(existingPath, newPath, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(const wchar_t* existingPath, const wchar_t* newPath, BOOL failIfExists) {
  if (existingPath == nullptr || newPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::string from = LocalPath(existingPath);
  const std::string to = LocalPath(newPath);
  int err = CopyIntoPlace(from, to, failIfExists == FALSE);
  if (err == 0) return TRUE;
  if (err == EEXIST) return Fail(ERROR_FILE_EXISTS);
  if (err == EISDIR) return Fail(ERROR_ACCESS_DENIED);
  // ENOENT can come from opening the source or from creating the temporary file. If the source is
  // there, the target's directory must be what is missing.
  if (err == ENOENT) {
    if (access(from.c_str(), F_OK) != 0) return FailPath(ENOENT, from);
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  return FailErrno(err);
}

// ---- Listings ------------------------------------------------------------------

namespace {

// '*' any run, '?' one character; iterative with one backtrack point.
bool MatchesMask(const wchar_t* name, const wchar_t* mask) {
  const wchar_t* starMask = nullptr;
  const wchar_t* starName = nullptr;
  while (*name != L'\0') {
    if (*mask == L'*') {
      // Remembers the mask after the star and the name from here on, with the star matching
      // nothing at first. A later star replaces this point, because an earlier one never needs to
      // take more once the text between them has matched.
      starMask = ++mask;
      starName = name;
    } else if (*mask == L'?' || *mask == *name) {
      ++mask;
      ++name;
    } else if (starMask != nullptr) {
      // Lets the last star take one more character and tries again. For "abcb" and "a*b" the star
      // first takes nothing, the mask then ends before "cb", and after two more steps the star
      // holds "bc" and the final b matches. Characters compare exactly, so case matters.
      mask = starMask;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*mask == L'*') ++mask;
  return *mask == L'\0';
}

// Fills data for the next entry of the listing that matches its mask; false
// (errno 0) at the end.
bool NextMatch(PlatformFile* find, WIN32_FIND_DATAW* data) {
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared in each round because a skipped entry may have left an fstatat error behind.
    errno = 0;
    struct dirent* entry = readdir(find->listing);
    if (entry == nullptr) return false;
    std::wstring name = Utf8ToWideString(entry->d_name);
    if (!MatchesMask(name.c_str(), find->mask.c_str())) continue;
    struct stat st;
    int dirFd = dirfd(find->listing);
    int statFlags = 0;
    if (fstatat(dirFd, entry->d_name, &st, 0) != 0) {
      // A dangling link or an entry removed meanwhile: describe the link itself.
      statFlags = AT_SYMLINK_NOFOLLOW;
      // Entries that are gone by now are skipped without ending the listing.
      if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    }
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = AttributesOf(st, entry->d_name);
    data->ftCreationTime = TimeFromTimespec(CreationTimeOf(dirFd, entry->d_name, statFlags, st));
    data->ftLastAccessTime = TimeFromTimespec(st.st_atim);
    data->ftLastWriteTime = TimeFromTimespec(st.st_mtim);
    SplitSize(S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size), &data->nFileSizeHigh,
              &data->nFileSizeLow);
    // A longer name is cut to fit. wcsncpy adds no terminator when it fills the space, hence the
    // explicit one after it.
    std::wcsncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
    data->cFileName[MAX_PATH - 1] = L'\0';
    return true;
  }
}

}  // namespace

BOOL CreateUniqueDirectoryW(const wchar_t* parent, const wchar_t* prefix, std::wstring* made) {
  if (parent == nullptr || prefix == nullptr || made == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string pattern = LocalPath(parent) + "/" + LocalPath(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name into its argument, so it needs a modifiable, terminated copy.
  // It creates the directory with mode 0700.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    FailPath(errno, pattern);
    return FALSE;
  }
  // mkdtemp fills the six places with ASCII letters and digits.
  const char* random = buffer.data() + pattern.size() - 6;
  *made = std::wstring(parent) + L"/" + prefix + std::wstring(random, random + 6);
  return TRUE;
}

HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring text = pattern;
  size_t slash = text.find_last_of(L'/');
  std::wstring directory = slash == std::wstring::npos ? L"." : text.substr(0, slash);
  if (slash == 0) directory = L"/";
  std::wstring mask = slash == std::wstring::npos ? text : text.substr(slash + 1);
  // Windows takes "*.*" to mean every name, also one without a dot, while MatchesMask would insist
  // on the dot.
  if (mask == L"*.*") mask = L"*";
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string local = WideToUtf8String(directory.c_str());
  DIR* listing = opendir(local.c_str());
  if (listing == nullptr) {
    int err = errno;
    struct stat info;
    // If the path itself exists, it is a file and not a directory; if stat fails as well,
    // something above it is the obstacle and the path code applies.
    if (err == ENOTDIR && stat(local.c_str(), &info) == 0) {
      SetLastError(ERROR_DIRECTORY);
    } else {
      SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
    }
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new PlatformFile;
  find->listing = listing;
  find->path = local;
  find->mask = mask;
  if (!NextMatch(find, data)) {
    // Saved before closedir, which may change errno. Zero means that the directory was read to its
    // end without a match.
    int err = errno;
    closedir(listing);
    delete find;
    SetLastError(err == 0 ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  return find;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  if (!IsUsableHandle(find) || find->listing == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (NextMatch(find, data)) return TRUE;
  // NextMatch leaves errno at 0 for a normal end, so running out of entries is reported apart from
  // a read error. The handle stays open in both cases.
  return errno == 0 ? Fail(ERROR_NO_MORE_FILES) : FailErrno(errno);
}

BOOL FindClose(HANDLE find) {
  // File handles are refused here, although CloseHandle would accept either kind.
  if (!IsUsableHandle(find) || find->listing == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(find);
}
