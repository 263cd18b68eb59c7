// Open, create and close: SyncCreateFile with its creation dispositions (an
// open of a file takes its shared open-file record), SyncOpenDirectory,
// SyncCleanup (the close of a descriptor: unsaved writes become a new
// version) and SyncCloseFile (the end of the open); RegisterVersion.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "mybase/name_text.h"
#include "platform/file.h"
#include "platform/textcodec.h"
#include "protocol/requests.h"
#include "svr_src/content_store.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/history.h"
#include "svr_src/id_cache.h"
#include "svr_src/open_file_io.h"
#include "svr_src/open_context.h"
#include "svr_src/path_names.h"
#include "svr_src/listing.h"
#include "svr_src/trace.h"

namespace {

// What the creation disposition decides for a path.
enum class Decision { kCreate, kResult };

struct Outcome {
  Decision decision;
  int result;
};

Outcome Decide(DWORD disposition, bool isProtected, bool isDirectory, bool isFile) {
  bool exists = isDirectory || isFile;
  switch (disposition) {
    case CREATE_NEW:
      if (isProtected) return {Decision::kResult, -5};
      if (exists) return {Decision::kResult, -183};
      return {Decision::kCreate, 0};
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      if (isProtected) return {Decision::kResult, -5};
      if (isDirectory) return {Decision::kResult, 0};
      if (isFile) return {Decision::kResult, 183};
      return {Decision::kCreate, 0};
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      return {Decision::kResult, exists ? 0 : -2};
    default:
      return {Decision::kResult, -87};
  }
}

int RegisterAt(const wchar_t* path, int64_t size, const uint8_t digest[kSha1DigestSize], const double* modifyTime,
               bool newFileOnly, const DirIds* lastDirectory = nullptr);

// The empty content under its name in the finish directory, made when it is
// not there. With replacing (the server found no content file under the
// name), a new empty file takes the name in place of whatever holds it.
int PlaceEmptyContent(const std::wstring& contentPath, bool replacing) {
  if (!MakeDigestDirectories(contentPath)) return DigestDirectoriesFailure();
  if (replacing) {
    HANDLE temp = nullptr;
    std::wstring tempPath;
    if (int failed = CreatePrivateTempFile(0, L"empty", &temp, &tempPath)) return failed;
    bool moved = false;
    const int result = ReplaceContent(temp, tempPath, contentPath, &moved);
    CloseHandle(temp);
    if (!moved) DeleteFileW(tempPath.c_str());
    return result;
  }
  HANDLE handle = CreateFileW(contentPath.c_str(), GENERIC_READ, FILE_SHARE_READ, CREATE_NEW,
                              FILE_FLAG_OPEN_REPARSE_POINT);
  if (IsUsableHandle(handle)) {
    MakeReadOnlyForAll(handle);
    CloseHandle(handle);
    if (!FlushDigestDirectory(contentPath)) return -static_cast<int>(GetLastError());
  } else if (GetLastError() != ERROR_FILE_EXISTS) {
    return -static_cast<int>(GetLastError());
  }
  return 0;
}

// A new file: the empty content in the store, then the server registers it
// with size 0, only as a new file: -183 when another client has made the
// name meanwhile (this drive's listing did not show it yet). The empty
// content file is never removed again, even when the registration fails:
// another client may use it already. When the server finds no empty content
// (the sweep took an unused one just as this drive found it), it is placed
// again and the registration sent once more.
int CreateEmptyFile(const wchar_t* path) {
  int result = CheckName(path);
  if (result != 0) return result;

  static const char kEmpty[] = "";
  uint8_t digest[kSha1DigestSize];
  HashBuffer(kEmpty, 0, digest);
  std::wstring contentPath;
  if (!ContentPath(digest, &contentPath)) return -206;
  for (int attempt = 1;; ++attempt) {
    result = PlaceEmptyContent(contentPath, attempt > 1);
    if (result != 0) return result;
    result = RegisterAt(path, 0, digest, nullptr, true);
    if (result != kRegisterNeedsContent || attempt == 2) return result;
  }
}

// After a failed registration, whether the server lists name in parent with
// exactly these bytes: a reply lost with its connection leaves the outcome
// open, and the server may have stored the version. *ids gets the file's ids
// when it does.
bool ListedWithContent(const DirIds& parent, const std::wstring& name, int64_t size,
                       const uint8_t digest[kSha1DigestSize], FileIds* ids) {
  comm_web2vs::ReplyListDir reply;
  if (req_list_dir(parent, &reply) != 0) return false;
  const std::string hash(reinterpret_cast<const char*>(digest), kSha1DigestSize);
  for (const comm_web2vs::FileStruct& file : reply.subfiles()) {
    const std::string shown = EscapeHiddenNameChars(file.name());
    if (!EqualsCaseless(Utf8ToWideString(shown.data(), shown.size()).c_str(), name.c_str())) continue;
    if (file.size() != size || file.hash() != hash) return false;
    *ids = FileIds{file.file_id(), file.grp_id(), file.pdir_id()};
    return true;
  }
  return false;
}

// RegisterVersion, or with newFileOnly the registration of a new file that
// the server refuses (-183) when a live entry holds the name. A registration
// whose reply was lost is settled by the parent's listing; when the listing
// does not show it, it was lost before it took effect (the server went down
// under it) and is sent once more. kRegisterLater when the server could not
// take it (req_update_file's kUpdateLater), kRegisterNeedsContent when it
// found no content file (kUpdateNeedsContent). lastDirectory as
// RegisterVersion's.
int RegisterAt(const wchar_t* path, int64_t size, const uint8_t digest[kSha1DigestSize], const double* modifyTime,
               bool newFileOnly, const DirIds* lastDirectory) {
  ParentSplit split = SplitParent(path);
  ResolvePath(split.parent.c_str());
  DirIds parent;
  const bool parentFound = LookupDirIds(split.parent.c_str(), &parent);
  if (!parentFound && lastDirectory == nullptr) return -3;
  if (!parentFound) parent = *lastDirectory;
  // The root's pair is never sent: nothing can be registered directly there.
  if (parent == kRootDirIds) return -5;
  FileIds ids;
  for (int attempt = 1;; ++attempt) {
    const int sent = newFileOnly ? req_create_file(parent, split.name.c_str(), size, digest, &ids)
                                 : req_update_file(parent, split.name.c_str(), size, digest, &ids, modifyTime);
    if (sent == kFileNameTaken) return -183;
    if (sent == kUpdateLater) return kRegisterLater;
    if (sent == kUpdateNeedsContent) return kRegisterNeedsContent;
    if (sent == 0 || ListedWithContent(parent, split.name, size, digest, &ids)) break;
    if (sent != kUpdateOutcomeUnknown || attempt == 2) return -1;
  }
  // Registered elsewhere than path (its directory was moved away): the
  // caches learn the file where a listing shows it.
  if (parentFound) PutFile(path, ids);
  return 0;
}

}  // namespace

int RegisterVersion(const wchar_t* path, int64_t size, const uint8_t digest[kSha1DigestSize],
                    const double* modifyTime, const DirIds* lastDirectory) {
  return RegisterAt(path, size, digest, modifyTime, false, lastDirectory);
}

namespace {

// The tag of the bytes an open of an existing file starts from: the first
// bytes of the stored version's digest, when the record's bytes are exactly
// that version; else 0. Finds the version now (reads would at their first
// call).
uint64_t ContentTagOf(OpenFile& file) {
  std::lock_guard<std::shared_mutex> guard(file.lock);
  uint8_t digest[kSha1DigestSize];
  int64_t size = 0;
  if (!StoredVersionOfLocked(file, digest, &size)) return 0;
  uint64_t tag = 0;
  std::memcpy(&tag, digest, sizeof tag);
  return tag;
}

// An open of another spelling of an existing name does not open that entry,
// and cannot create one beside it either (the store keeps one entry per name
// without regard to case): a create fails as the name being taken.
int RefusedOpenSpelling(const wchar_t* path, DWORD disposition) {
  return RefusedSpelling(path, CreatesWhenMissing(disposition) ? -183 : -2);
}

}  // namespace

bool CreatesWhenMissing(DWORD disposition) {
  return disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
}

int SyncCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   DWORD creationDisposition, DWORD flagsAndAttributes, PDOKAN_FILE_INFO info) {
  static const char kName[] = "SyncCreateFile";
  TraceEnter(kName, fileName, info);
  TraceCreate(kName, fileName, info, desiredAccess, shareMode, creationDisposition,
              flagsAndAttributes);

  ResolvePath(fileName);
  if (int refused = RefusedOpenSpelling(fileName, creationDisposition)) {
    TraceResult(kName, fileName, info, refused);
    return refused;
  }
  if (IsHistoryPath(fileName)) {
    int result = HistoryCreateFile(fileName, desiredAccess, creationDisposition, info);
    TraceResult(kName, fileName, info, result);
    return result;
  }
  bool isDirectory = IsKnownDirectory(fileName);
  bool isFile = IsKnownFile(fileName);
  if (info->NameExpected && !isDirectory && !isFile) {
    // The kernel opens a name it has just seen, which this drive's listing no
    // longer shows: another client may be saving over it this very moment
    // (the name is gone between the removal of the old file and the rename
    // of the new one), so the parent is listed once more before the name
    // counts as gone.
    ListParentAgain(fileName);
    isDirectory = IsKnownDirectory(fileName);
    isFile = IsKnownFile(fileName);
  }
  bool isProtected = IsTopLevelPath(fileName) || IsOnewayRootPath(fileName);

  Outcome outcome = Decide(creationDisposition, isProtected, isDirectory, isFile);
  int result = outcome.result;
  if (outcome.decision == Decision::kCreate) {
    result = CreateEmptyFile(fileName);
    // Another client made the name since this drive listed the directory.
    if (result == -183) ListParentAgain(fileName);
    if (result == -183 && creationDisposition != CREATE_NEW) {
      // What it made is opened (or cut, as the disposition says), never
      // replaced by an empty file.
      if (int refused = RefusedOpenSpelling(fileName, creationDisposition)) {
        TraceResult(kName, fileName, info, refused);
        return refused;
      }
      isDirectory = IsKnownDirectory(fileName);
      isFile = IsKnownFile(fileName);
      outcome = Decide(creationDisposition, isProtected, isDirectory, isFile);
      // Still unknown (gone again already): the create is not tried twice.
      result = outcome.decision == Decision::kCreate ? -183 : outcome.result;
    } else if (result == 0) {
      // The new file is empty: its record starts from nothing.
      StartOpenFileEmpty(OpenFileOf(info, fileName));
    }
  }
  if (isDirectory) info->IsDirectory = 1;
  if (outcome.decision == Decision::kResult && result >= 0 && isFile && !isDirectory) {
    OpenFile& file = OpenFileOf(info, fileName);
    if (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING) {
      // Truncating an existing file cuts the bytes every open of it sees; the
      // cut becomes a version at the next close even when nothing is written.
      int cut = TruncateOpenFile(file, 0);
      FindOpenContext(info)->changed = true;
      if (cut != 0) {
        ReleaseOpenContext(info);
        result = cut;
      }
    } else if (info->ContentTagWanted) {
      info->ContentTag = ContentTagOf(file);
    }
  }

  // A context exists only for an open that took its file's record (a failed
  // open is never closed, so it must leave nothing behind).
  if (OpenContext* context = FindOpenContext(info)) {
    // Where the file is now: its bytes follow it if another client moves
    // that directory away (RegisterVersion).
    if (result >= 0 && context->file) NoteOpenFileDirectory(*context->file, fileName);
  }

  if (outcome.decision == Decision::kResult && result == -87) {
    TraceResult(kName, fileName, info, static_cast<int>(GetLastError()));
  }
  TraceResult(kName, fileName, info, result);
  return result;
}

int SyncOpenDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncOpenDirectory", fileName, info);
  ResolvePath(fileName);
  if (int refused = RefusedSpelling(fileName, -3)) return refused;
  if (IsHistoryPath(fileName)) return HistoryOpenDirectory(fileName);
  return IsKnownDirectory(fileName) ? 0 : -3;
}

int SyncCleanup(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncCleanup", fileName, info);
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr || !context->file || !context->changed) return 0;
  // The last writer's close commits at once; one after which another copy of
  // the open's descriptor still writes (the mount tells) is coalesced.
  return FlushOpenFile(context->file, !info->WriterRemains);
}

int SyncCloseFile(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncCloseFile", fileName, info);
  ReleaseOpenContext(info);
  return 0;
}
