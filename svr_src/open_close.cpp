// Open, create and close: SyncCreateFile with its creation dispositions,
// SyncOpenDirectory, SyncCleanup (a written or truncated open becomes a new
// version) and SyncCloseFile; RegisterVersion.
#include <mutex>
#include <string>

#include "platform/file.h"
#include "protocol/requests.h"
#include "svr_src/content_store.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "svr_src/local_file.h"
#include "svr_src/open_context.h"
#include "svr_src/path_names.h"
#include "svr_src/path_resolve.h"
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

// A new file: the empty content in the store, then the server registers it
// with size 0.
int CreateEmptyFile(const wchar_t* path) {
  int result = CheckName(path);
  if (result != 0) return result;

  static const char kEmpty[] = "";
  uint8_t digest[kSha1DigestSize];
  HashBuffer(kEmpty, 0, digest);
  std::wstring contentPath;
  if (!ContentPath(digest, &contentPath)) return -206;
  if (!MakeDigestDirectories(contentPath)) return -3;

  // CREATE_NEW tells whether this call placed the empty content file: only
  // then may a failed registration remove it (others' versions may use it).
  bool placedHere = true;
  HANDLE handle =
      CreateFileW(contentPath.c_str(), GENERIC_READ, FILE_SHARE_READ, CREATE_NEW, 0);
  if (!IsUsableHandle(handle)) {
    if (GetLastError() != ERROR_FILE_EXISTS) return -6;
    placedHere = false;
  } else {
    CloseHandle(handle);
  }

  result = RegisterVersion(path, 0, digest);
  if (result != 0 && placedHere) DeleteFileW(contentPath.c_str());
  return result;
}

}  // namespace

int RegisterVersion(const wchar_t* path, int64_t size, const uint8_t digest[kSha1DigestSize]) {
  ParentSplit split = SplitParent(path);
  ResolvePath(split.parent.c_str());
  DirIds parent;
  if (!LookupDirIds(split.parent.c_str(), &parent)) return -3;
  // The root's pair is never sent: nothing can be registered directly there.
  if (parent.dir_id == kRootDirIds.dir_id && parent.grp_id == kRootDirIds.grp_id) return -5;
  FileIds ids;
  if (req_update_file(parent, split.name.c_str(), size, digest, &ids) != 0) return -1;
  PutFile(path, ids);
  return 0;
}

int SyncCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   DWORD creationDisposition, DWORD flagsAndAttributes, PDOKAN_FILE_INFO info) {
  static const char kName[] = "SyncCreateFile";
  TraceEnter(kName, fileName, info);
  TraceCreate(kName, fileName, info, desiredAccess, shareMode, creationDisposition,
              flagsAndAttributes);

  ResolvePath(fileName);
  bool isDirectory = IsKnownDirectory(fileName);
  bool isFile = IsKnownFile(fileName);
  bool isProtected = IsTopLevelPath(fileName) || IsOnewayRootPath(fileName);
  if (isDirectory) info->IsDirectory = 1;

  Outcome outcome = Decide(creationDisposition, isProtected, isDirectory, isFile);
  int result = outcome.result;
  if (outcome.decision == Decision::kCreate) {
    result = CreateEmptyFile(fileName);
    // The new file is empty: a write through this open starts from nothing.
    if (result == 0) EnsureOpenContext(info)->startEmpty = true;
  } else if (result >= 0 && isFile && !isDirectory &&
             (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING)) {
    // Truncating an existing file: it is empty from now on, and stays so at
    // cleanup even when nothing is written.
    OpenContext* context = EnsureOpenContext(info);
    context->startEmpty = true;
    context->truncated = true;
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
  return IsKnownDirectory(fileName) ? 0 : -3;
}

int SyncCleanup(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncCleanup", fileName, info);
  OpenContext* context = FindOpenContext(info);
  if (context == nullptr || (context->written == 0 && !context->truncated)) return 0;

  std::wstring tempPath;
  if (!TempPath(fileName, &tempPath)) return -206;
  // A truncating open that wrote nothing still needs its (empty) file.
  if (!context->tempStarted) {
    int result = UseTemporaryFile(context, fileName);
    if (result != 0) return result;
  }
  if (IsUsableHandle(context->handle) && !context->handleIsTemp) CloseOpenHandle(context);

  // The holders' count decides how the file is finished; no open can take the
  // temporary file while the lock is held.
  std::unique_lock<std::mutex> lock(g_tempHoldersLock);
  if (!IsUsableHandle(context->handle)) {
    HANDLE handle = CreateFileW(tempPath.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (!IsUsableHandle(handle)) return -6;
    HoldTemporaryFile(context, handle, tempPath);
  }

  int64_t size = 0;
  uint8_t digest[kSha1DigestSize];
  std::wstring finishedPath = tempPath;
  int result = 0;
  if (OtherTemporaryHolders(context, tempPath) > 0) {
    // Another open may still write the shared file: moving it would let those
    // writes change a stored content file. Its bytes are copied, as they are
    // hashed, into a private file, which goes into the store instead.
    lock.unlock();
    result = CopyToPrivateFile(context->handle, &finishedPath, &size, digest);
    if (result != 0) return result;
    CloseOpenHandle(context);
  } else {
    result = l_GetFileSizeAHash(context->handle, &size, digest);
    if (result != 0) return result;
    CloseOpenHandleLocked(context);
  }

  std::wstring contentPath;
  if (!ContentPath(digest, &contentPath)) {
    if (finishedPath != tempPath) DeleteFileW(finishedPath.c_str());
    return -206;
  }
  bool placed = false;
  result = MoveIntoFinish(finishedPath, contentPath, &placed);
  if (lock.owns_lock()) lock.unlock();
  if (result != 0) {
    if (finishedPath != tempPath) DeleteFileW(finishedPath.c_str());
    return result;
  }

  result = RegisterVersion(fileName, size, digest);
  if (result != 0 && placed) DeleteFileW(contentPath.c_str());
  return result;
}

int SyncCloseFile(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncCloseFile", fileName, info);
  ReleaseOpenContext(info);
  return 0;
}
