#include "svr_src/open_file_io.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/textcodec.h"
#include "svr_src/background_hasher.h"
#include "svr_src/commit_timer.h"
#include "svr_src/content_store.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "svr_src/late_commits.h"
#include "svr_src/listing.h"
#include "svr_src/local_file.h"
#include "svr_src/path_names.h"
#include "svr_src/trace.h"

namespace {

constexpr DWORD kCopyChunk = 1 << 20;

// The last component of a drive path: the readable part of a temporary name.
std::wstring LabelOf(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The record now knows the store holds a version of these bytes for it.
void NoteStoredDigestLocked(OpenFile& file, const uint8_t digest[kSha1DigestSize]) {
  std::copy(digest, digest + kSha1DigestSize, file.storedDigest);
  file.storedDigestKnown = true;
}

// Opens the latest version's content file when the record needs it and has
// not got it yet. An unlinked record never looks its name up again: the name
// may belong to another file by now. A damaged content file (not of the
// version's size) is refused with ERROR_FILE_CORRUPT rather than read as the
// file.
int EnsureBaseLocked(OpenFile& file) {
  if (file.startsEmpty || IsUsableHandle(file.base)) return 0;
  if (IsOpenFileUnlinked(file)) return -2;
  std::wstring contentPath;
  int64_t size = 0;
  int result = LatestContentPath(OpenFilePath(file).c_str(), &contentPath, &size);
  if (result != 0) return result;
  HANDLE handle = nullptr;
  result = OpenVersionContent(contentPath, size, &handle);
  if (result != 0) return result;
  file.base = handle;
  file.baseDigestKnown = DigestOfContentPath(contentPath, file.baseDigest);
  if (file.baseDigestKnown && !file.storedDigestKnown) NoteStoredDigestLocked(file, file.baseDigest);
  return 0;
}

// Copies every byte of source into target (both from offset 0), hashing them
// when hash is set.
int CopyAndHash(HANDLE source, HANDLE target, Sha1Context* hash, int64_t* copied) {
  std::vector<char> buffer(kCopyChunk);
  *copied = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFileAt(source, buffer.data(), kCopyChunk, *copied, &got)) {
      return -static_cast<int>(GetLastError());
    }
    if (got == 0) return 0;
    DWORD put = 0;
    if (!WriteFileAt(target, buffer.data(), got, *copied, &put) || put != got) {
      return -static_cast<int>(GetLastError() ? GetLastError() : 1450u);
    }
    if (hash != nullptr) Sha1Update(hash, buffer.data(), got);
    *copied += got;
  }
}

// Hashes temp's bytes from `hashed` to its end into the running digest.
int HashTailLocked(OpenFile& file) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    DWORD got = 0;
    if (!ReadFileAt(file.temp, buffer.data(), kCopyChunk, file.hashed, &got)) {
      DebugLogA("HashTailLocked", __LINE__, "read error=%d\n", static_cast<int>(GetLastError()));
      file.hashValid = false;
      return -1450;
    }
    if (got == 0) break;
    Sha1Update(&file.hash, buffer.data(), got);
    file.hashed += got;
  }
  ++file.hashGeneration;
  return 0;
}

// The digest of temp as it is now: the running digest completed, or (after
// writes that changed hashed bytes) a new one from the first byte.
int CompleteHashLocked(OpenFile& file) {
  if (!file.hashValid) {
    Sha1Init(&file.hash);
    file.hashed = 0;
    file.hashValid = true;
  }
  int result = HashTailLocked(file);
  if (result != 0) return result;
  SetOpenFileSizeLocked(file, file.hashed);
  return 0;
}

// Makes temp a private file the record may write: the current bytes (the
// store's temp after a commit, else base) copied into a new temporary file,
// or none of them when fromNothing (a record about to be cut to nothing).
// A failure leaves the record as it was.
int EnsureWritableLocked(OpenFile& file, bool fromNothing = false) {
  if (IsUsableHandle(file.temp) && !file.tempInStore) return 0;
  HANDLE source = nullptr;
  if (fromNothing) {
    source = nullptr;
  } else if (IsUsableHandle(file.temp)) {
    source = file.temp;
  } else {
    int result = EnsureBaseLocked(file);
    if (result != 0) return result;
    source = file.startsEmpty ? nullptr : file.base;
  }

  HANDLE made = nullptr;
  std::wstring madePath;
  int result = CreatePrivateTempFile(file.number, LabelOf(OpenFilePath(file)), &made, &madePath);
  if (result != 0) return result;
  // Bytes copied from the store's temp keep their digest when it is complete.
  bool keepDigest = source == file.temp && file.hashValid && file.hashed == file.size;
  Sha1Context hash;
  Sha1Init(&hash);
  int64_t copied = 0;
  if (source != nullptr) result = CopyAndHash(source, made, keepDigest ? nullptr : &hash, &copied);
  if (result != 0) {
    CloseHandle(made);
    DeleteFileW(madePath.c_str());
    return result;
  }
  // The store's file stays in the store; only the handle is let go.
  WaitForHashingLocked(file);
  ++file.hashGeneration;
  if (IsUsableHandle(file.temp)) CloseHandle(file.temp);
  file.temp = made;
  file.tempPath = std::move(madePath);
  file.tempInStore = false;
  file.nameUnflushed = false;
  SetOpenFileSizeLocked(file, copied);
  if (!keepDigest) file.hash = hash;
  file.hashed = copied;
  file.hashValid = true;
  return 0;
}

int ReadLocked(HANDLE source, void* buffer, DWORD toRead, int64_t offset, DWORD* bytesRead) {
  if (!ReadFileAt(source, buffer, toRead, offset, bytesRead)) {
    return -static_cast<int>(GetLastError());
  }
  return 0;
}

}  // namespace

void StartOpenFileEmpty(OpenFile& file) {
  std::lock_guard<std::shared_mutex> guard(file.lock);
  file.startsEmpty = true;
  // Its create registered the empty version.
  uint8_t empty[kSha1DigestSize];
  HashBuffer("", 0, empty);
  NoteStoredDigestLocked(file, empty);
}

namespace {

// The record's bytes changed now: the modification time it shows and
// registers is this whole second.
void NoteWrittenLocked(OpenFile& file) { file.writtenTime = static_cast<double>(std::time(nullptr)); }

}  // namespace

int ReadOpenFile(OpenFile& file, void* buffer, DWORD toRead, int64_t offset, DWORD* bytesRead) {
  *bytesRead = 0;
  // Reads share the lock: positioned reads of one handle may run together,
  // and no write, truncate or commit changes the handles meanwhile. Only the
  // first read of a file that was never read opens its latest version, which
  // needs the lock alone.
  {
    std::shared_lock<std::shared_mutex> guard(file.lock);
    HANDLE source = IsUsableHandle(file.temp) ? file.temp : file.base;
    if (file.startsEmpty && !IsUsableHandle(file.temp)) return 0;
    if (IsUsableHandle(source)) return ReadLocked(source, buffer, toRead, offset, bytesRead);
  }
  std::lock_guard<std::shared_mutex> guard(file.lock);
  HANDLE source = file.temp;
  if (!IsUsableHandle(source)) {
    if (file.startsEmpty) return 0;
    int result = EnsureBaseLocked(file);
    if (result != 0) return result;
    source = file.base;
  }
  return ReadLocked(source, buffer, toRead, offset, bytesRead);
}

int WriteOpenFile(OpenFile& file, const void* buffer, DWORD toWrite, int64_t offset, bool toEnd,
                  DWORD* bytesWritten) {
  *bytesWritten = 0;
  std::lock_guard<std::shared_mutex> guard(file.lock);
  int result = EnsureWritableLocked(file);
  if (result != 0) return result;
  int64_t at = toEnd ? file.size : offset;
  DWORD put = 0;
  if (!WriteFileAt(file.temp, buffer, toWrite, at, &put)) return -static_cast<int>(GetLastError());
  // Writes past the hashed front leave the running digest valid (a gap reads
  // as zeros); bytes that were already hashed must all be hashed again. A
  // background pass over bytes this write changed is thrown away.
  if (at < file.hashed) {
    file.hashValid = false;
  }
  if (at < file.size) ++file.hashGeneration;
  SetOpenFileSizeLocked(file, std::max(file.size, at + static_cast<int64_t>(put)));
  file.dirty = true;
  file.modifyTimeSet = false;
  NoteWrittenLocked(file);
  if (file.hashValid && file.size - file.hashed >= kBackgroundHashMinimum) {
    QueueForHashingLocked(file.shared_from_this());
  }
  *bytesWritten = put;
  return 0;
}

int TruncateOpenFile(OpenFile& file, int64_t length) {
  std::lock_guard<std::shared_mutex> guard(file.lock);
  // Cut to nothing, the stored bytes are not needed. The record starts empty
  // only once its temporary file exists: a cut that failed (no room for the
  // file) must leave every other open of it reading, and later writes
  // changing, the bytes it had.
  const bool fromNothing = length == 0 && !IsUsableHandle(file.temp);
  int result = EnsureWritableLocked(file, fromNothing);
  if (result != 0) return result;
  if (fromNothing) file.startsEmpty = true;
  if (!SetFilePointerEx(file.temp, length, nullptr, FILE_BEGIN) || !SetEndOfFile(file.temp)) {
    return -static_cast<int>(GetLastError());
  }
  ++file.hashGeneration;
  if (length == 0) {
    Sha1Init(&file.hash);
    file.hashed = 0;
    file.hashValid = true;
  } else if (length < file.hashed) {
    file.hashValid = false;
  }
  SetOpenFileSizeLocked(file, length);
  file.dirty = true;
  file.modifyTimeSet = false;
  NoteWrittenLocked(file);
  return 0;
}

namespace {

// Whether the path's parent directory is known to the id caches now,
// learning it from listings when the server has it.
bool ParentKnown(const std::wstring& path) {
  const ParentSplit split = SplitParent(path.c_str());
  ResolvePath(split.parent.c_str());
  DirIds parent;
  return LookupDirIds(split.parent.c_str(), &parent);
}

// The directory the file was in before the connection was opened again,
// when the server still shows it there: that directory's listing holds a
// live file of its name with the id it had, whose latest version is the one
// the record knows the store holds. The server reached again may hold a
// restored store that gave the directory's and file's ids to other entries
// made since (even of the same name); those hold other bytes. Then the
// directory counts as learnt from that server.
bool ConfirmEarlierDirectory(OpenFile& file, DirIds* directory) {
  DirIds earlier;
  int64_t fileId = 0;
  std::wstring name;
  if (!file.storedDigestKnown || !EarlierOpenFileDirectory(file, &earlier, &fileId, &name)) return false;
  comm_web2vs::ReplyListDir listing;
  if (req_list_dir(earlier, &listing) != 0 || listing.current_dir().is_del()) return false;
  const std::string stored(reinterpret_cast<const char*>(file.storedDigest), kSha1DigestSize);
  for (const comm_web2vs::FileStruct& listed : listing.subfiles()) {
    if (listed.file_id() != fileId || listed.is_del()) continue;
    if (listed.hash() != stored ||
        !EqualsCaseless(Utf8ToWideString(listed.name().data(), listed.name().size()).c_str(), name.c_str())) {
      return false;
    }
    ConfirmOpenFileDirectory(file, earlier);
    *directory = earlier;
    return true;
  }
  return false;
}

}  // namespace

int RegisterAtOpenFilePathLocked(OpenFile& file, int64_t size, const uint8_t digest[kSha1DigestSize],
                                 const double* modifyTime) {
  // The path is read and registered under while no rename can change it.
  std::shared_lock<std::shared_mutex> namespaceGuard(g_namespaceLock);
  if (IsOpenFileUnlinked(file)) return kOpenFileUnlinked;
  std::wstring path = OpenFilePath(file);
  DirIds directory;
  // The path first: its lookup opens a broken connection again, so the
  // remembered directory counts only when learnt from the server reached
  // now (one learnt before may name another directory of a restored store).
  // Where another client moved the directory while the connection was
  // opened again, it is confirmed with the server, as long as the path
  // finds nothing.
  const bool parentKnown = ParentKnown(path);
  const bool directoryKnown =
      OpenFileDirectory(file, &directory) || (!parentKnown && ConfirmEarlierDirectory(file, &directory));
  int result = RegisterVersion(path.c_str(), size, digest, modifyTime, directoryKnown ? &directory : nullptr);
  if (result == 0) {
    NoteOpenFileDirectory(file, path);
    NoteStoredDigestLocked(file, digest);
  }
  return result;
}

namespace {

// Gives the record's temporary file its content name, unless it has it
// already; with replacing, in place of whatever holds that name.
int PlaceOwnContentLocked(OpenFile& file, const uint8_t digest[kSha1DigestSize], bool replacing) {
  std::wstring contentPath;
  if (file.tempInStore) {
    // A placing whose last step, the flush of the name, failed: owed before
    // the registration.
    if (!file.nameUnflushed) return 0;
    if (!ContentPath(digest, &contentPath)) return -206;
    if (!FlushDigestDirectory(contentPath)) return -static_cast<int>(GetLastError());
    file.nameUnflushed = false;
    return 0;
  }
  if (!ContentPath(digest, &contentPath)) return -206;
  bool moved = false;
  int result = replacing ? ReplaceContent(file.temp, file.tempPath, contentPath, &moved)
                         : PlaceContent(file.temp, file.tempPath, contentPath, &moved);
  if (moved) {
    // The temporary file has its content name now, even when the move
    // failed after that: its private name is gone.
    file.tempInStore = true;
    file.tempPath.clear();
    file.nameUnflushed = result != 0;
  }
  return result;
}

}  // namespace

int CommitOpenFileLocked(OpenFile& file, bool* mayPass) {
  file.pending = false;
  bool passing = false;
  if (mayPass == nullptr) mayPass = &passing;
  *mayPass = false;
  if (!file.dirty || !IsUsableHandle(file.temp)) return 0;
  if (IsOpenFileUnlinked(file)) return 0;
  int hashed = CompleteHashLocked(file);
  if (hashed != 0) return hashed;
  Sha1Context final = file.hash;
  uint8_t digest[kSha1DigestSize];
  Sha1Final(digest, &final);
  int64_t size = file.hashed;

  // The bytes stay in the record when their content cannot be placed: a
  // later commit may place them.
  int result = PlaceOwnContentLocked(file, digest, false);
  if (result != 0) {
    *mayPass = true;
    return result;
  }
  const double* modifyTime = file.modifyTimeSet ? &file.modifyTime : (file.writtenTime ? &*file.writtenTime : nullptr);
  result = RegisterAtOpenFilePathLocked(file, size, digest, modifyTime);
  if (result == kRegisterNeedsContent) {
    // The content file went between placing and registering: the sweep took
    // the unused stored copy PlaceContent had just found, or, for a record
    // the drive held, its own placed copy. The record's bytes take the
    // content name again (from a private copy when its temporary file was
    // the one placed), and the registration is sent once more.
    result = EnsureWritableLocked(file);
    if (result == 0) result = PlaceOwnContentLocked(file, digest, true);
    if (result != 0) {
      *mayPass = true;
      return result;
    }
    result = RegisterAtOpenFilePathLocked(file, size, digest, modifyTime);
  }
  if (result == kRegisterLater) *mayPass = true;
  if (result == kOpenFileUnlinked) return 0;
  if (result != 0) return result;
  file.dirty = false;
  if (file.modifyTimeSet) file.writtenTime = file.modifyTime;
  file.modifyTimeSet = false;
  file.lastCommit = std::chrono::steady_clock::now();
  return 0;
}

bool StoredVersionOfLocked(OpenFile& file, uint8_t digest[kSha1DigestSize], int64_t* size) {
  if (file.dirty || IsOpenFileUnlinked(file)) return false;
  if (IsUsableHandle(file.temp)) {
    // After a commit the temporary file holds the stored version's bytes:
    // it is the stored content itself, or a copy of a content the store
    // held already (the empty one, or any other placed before).
    if (!file.hashValid || file.hashed != file.size) return false;
    Sha1Context final = file.hash;
    Sha1Final(digest, &final);
    *size = file.size;
    return true;
  }
  if (file.startsEmpty) {
    Sha1Context empty;
    Sha1Init(&empty);
    Sha1Final(digest, &empty);
    *size = 0;
    return true;
  }
  if (EnsureBaseLocked(file) != 0 || !file.baseDigestKnown) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.base, &information)) return false;
  *size = (static_cast<int64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  std::copy(file.baseDigest, file.baseDigest + kSha1DigestSize, digest);
  return true;
}

int SetOpenFileTime(OpenFile& file, double seconds) {
  std::lock_guard<std::shared_mutex> guard(file.lock);
  if (IsOpenFileUnlinked(file)) return 0;
  if (file.dirty) {
    file.modifyTimeSet = true;
    file.modifyTime = seconds;
    return 0;
  }
  uint8_t digest[kSha1DigestSize];
  int64_t size = 0;
  if (!StoredVersionOfLocked(file, digest, &size)) return -1;
  int result = RegisterAtOpenFilePathLocked(file, size, digest, &seconds);
  if (result == 0) file.writtenTime = seconds;
  return result == kOpenFileUnlinked ? 0 : result;
}

int FlushOpenFile(const OpenFilePtr& file, bool lastWriter) {
  std::lock_guard<std::shared_mutex> guard(file->lock);
  if (!file->dirty) return 0;
  auto now = std::chrono::steady_clock::now();
  auto windowEnd = file->lastCommit + kCommitWindow;
  if (!lastWriter && file->lastCommit.time_since_epoch().count() != 0 && now < windowEnd) {
    if (!file->pending) {
      file->pending = true;
      CommitAtWindowEnd(file, windowEnd);
    }
    return 0;
  }
  return CommitOpenFileLocked(*file);
}

int CommitOpenFileNow(const OpenFilePtr& file) {
  std::lock_guard<std::shared_mutex> guard(file->lock);
  return CommitOpenFileLocked(*file);
}

namespace {

// The record's last open ended (or the mount did): closes its files and
// removes its temporary file, unless the commit that preceded failed.
void DropOpenFileLocked(OpenFile* file, int result);

}  // namespace

int CloseOpenFile(const OpenFilePtr& file) {
  std::lock_guard<std::shared_mutex> guard(file->lock);
  int result = 0;
  // Committed while the record is still findable, so that an open arriving
  // now either shares it or, once it is gone, finds the registered version.
  bool last;
  {
    std::lock_guard<std::mutex> tableGuard(g_openFilesLock);
    last = file->opens == 1;
  }
  bool mayPass = false;
  if (last) result = CommitOpenFileLocked(*file, &mayPass);
  if (last && result != 0 && mayPass) {
    // This open's place in the record becomes the drive's hold.
    file->held = true;
    CommitLater(file);
    return result;
  }
  if (!ReleaseOpenFile(file)) return result;
  DropOpenFileLocked(file.get(), result);
  return result;
}

bool CommitHeldOpenFile(const OpenFilePtr& file) {
  std::lock_guard<std::shared_mutex> guard(file->lock);
  if (!file->held) return false;
  bool mayPass = false;
  const int result = CommitOpenFileLocked(*file, &mayPass);
  if (result != 0 && mayPass) return true;
  file->held = false;
  if (ReleaseOpenFile(file)) DropOpenFileLocked(file.get(), result);
  return false;
}

void FinishOpenFiles() {
  std::vector<OpenFilePtr> left;
  {
    std::lock_guard<std::mutex> guard(g_openFilesLock);
    for (const auto& [number, file] : g_openFiles) left.push_back(file);
  }
  for (const OpenFilePtr& file : left) {
    std::lock_guard<std::shared_mutex> guard(file->lock);
    int result = CommitOpenFileLocked(*file);
    ForgetOpenFile(file);
    DropOpenFileLocked(file.get(), result);
  }
}

namespace {

// Where the bytes of a file that could not be stored wait (on standard error
// and in the debug log), so that a person can copy them back.
void ReportUnsavedBytes(const OpenFile& file, const std::wstring& where, int result) {
  std::wstring path = OpenFilePath(file);
  std::replace(path.begin(), path.end(), L'\\', L'/');
  std::fprintf(stderr, "'%s' not stored (err=%d): its bytes are in '%s'\n", WideToUtf8String(path.c_str()).c_str(),
               result, WideToUtf8String(where.c_str()).c_str());
  DebugLogW("CloseOpenFile", __LINE__, L"'%ls' not stored (err=%d): its bytes are in '%ls'\n", path.c_str(), result,
            where.c_str());
}

// The finish directory's name of the bytes the running digest covers, when
// it covers them all.
bool ContentPathOfHashLocked(const OpenFile& file, std::wstring* path) {
  if (!file.hashValid || file.hashed != file.size) return false;
  Sha1Context final = file.hash;
  uint8_t digest[kSha1DigestSize];
  Sha1Final(digest, &final);
  return ContentPath(digest, path);
}

void DropOpenFileLocked(OpenFile* file, int result) {
  WaitForHashingLocked(*file);
  bool unsaved = result != 0 && file->dirty && !IsOpenFileUnlinked(*file);
  // Bytes placed in the finish directory but never registered are an
  // unreferenced content there, which a sweep removes once its grace period
  // has passed: a private copy keeps them where the report says they are.
  if (unsaved && file->tempInStore && IsUsableHandle(file->temp)) EnsureWritableLocked(*file);
  if (IsUsableHandle(file->base)) CloseHandle(file->base);
  file->base = nullptr;
  if (IsUsableHandle(file->temp)) CloseHandle(file->temp);
  file->temp = nullptr;
  std::wstring content;
  if (unsaved && !file->tempPath.empty()) {
    // The last chance to store these bytes failed: they stay where a person
    // can find them rather than being thrown away.
    ReportUnsavedBytes(*file, file->tempPath, result);
  } else if (unsaved && file->tempInStore && ContentPathOfHashLocked(*file, &content)) {
    ReportUnsavedBytes(*file, content, result);
  } else if (!file->tempInStore && !file->tempPath.empty()) {
    DeleteFileW(file->tempPath.c_str());
  }
  file->tempPath.clear();
  file->pending = false;
  file->held = false;
}

}  // namespace

void KeepOpenFileBytes(OpenFile& file) {
  std::lock_guard<std::shared_mutex> guard(file.lock);
  if (!IsUsableHandle(file.temp)) EnsureBaseLocked(file);
}

bool OpenFileInformation(OpenFile& file, BY_HANDLE_FILE_INFORMATION* information, int* result) {
  std::unique_lock<std::shared_mutex> guard(file.lock, std::try_to_lock);
  // A record busy with a long commit (the hash of a big file, a server that
  // is slow to answer) is described by the server, with the size its opens
  // see (OpenFileListedSize): a stat never waits for it. Only an unlinked
  // one, which the server no longer has, waits.
  if (!guard.owns_lock()) {
    if (!IsOpenFileUnlinked(file)) return false;
    guard.lock();
  }
  bool unlinked = IsOpenFileUnlinked(file);
  HANDLE local = IsUsableHandle(file.temp) ? file.temp : (unlinked ? file.base : nullptr);
  if (!IsUsableHandle(local) && !unlinked) return false;
  *result = 0;
  *information = BY_HANDLE_FILE_INFORMATION{};
  if (IsUsableHandle(local) && !GetFileInformationByHandle(local, information)) {
    *result = -static_cast<int>(GetLastError());
    return true;
  }
  int64_t size = IsUsableHandle(file.temp) ? file.size : 0;
  if (!IsUsableHandle(file.temp) && IsUsableHandle(local)) {
    size = (static_cast<int64_t>(information->nFileSizeHigh) << 32) | information->nFileSizeLow;
  }
  information->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Whole seconds, as the store keeps them: the time the close registers.
  if (file.modifyTimeSet || file.writtenTime || IsUsableHandle(local)) {
    int64_t localSeconds = 0;
    UnixFromFileTime(information->ftLastWriteTime, &localSeconds, nullptr);
    const double seconds = file.modifyTimeSet ? file.modifyTime : file.writtenTime.value_or(localSeconds);
    information->ftLastWriteTime = ServerTimeToFileTime(seconds);
    information->ftLastAccessTime = information->ftLastWriteTime;
    information->ftCreationTime = information->ftLastWriteTime;
  }
  information->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
  information->nNumberOfLinks = unlinked ? 0 : 1;
  return true;
}

bool OpenFileListedSize(OpenFile& file, int64_t* size) {
  if (IsOpenFileUnlinked(file)) return false;
  const int64_t known = file.knownSize.load();
  if (known >= 0) {
    *size = known;
    return true;
  }
  // The opens read the version they started from, which another client
  // may have replaced since. A record busy meanwhile (its first copy of a
  // big file) still reads that version: the server's size is its size.
  std::unique_lock<std::shared_mutex> guard(file.lock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  return IsUsableHandle(file.base) && !IsUsableHandle(file.temp) && GetFileSizeEx(file.base, size);
}

void SetOpenFileSizeLocked(OpenFile& file, int64_t size) {
  file.size = size;
  file.sizeKnown = true;
  file.knownSize.store(size);
}
