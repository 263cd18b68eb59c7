#include "svr_src/local_file.h"

#include <mutex>
#include <string>

#include "platform/file.h"
#include "protocol/requests.h"
#include "svr_src/content_store.h"
#include "svr_src/drive_globals.h"
#include "svr_src/id_cache.h"

namespace {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

HANDLE OpenTemporary(const std::wstring& tempPath, DWORD disposition) {
  return CreateFileW(tempPath.c_str(), kReadWrite, FILE_SHARE_WRITE, disposition, 0);
}

// Starts the temporary file as a copy of the content file. The copy takes the
// content file's permissions, which may forbid writing: they are reset.
HANDLE StartAsCopy(const std::wstring& contentPath, const std::wstring& tempPath) {
  if (!CopyFileW(contentPath.c_str(), tempPath.c_str(), FALSE)) return nullptr;
  SetFileAttributesW(tempPath.c_str(), FILE_ATTRIBUTE_NORMAL);
  return OpenTemporary(tempPath, OPEN_EXISTING);
}

}  // namespace

int LatestContentPath(const wchar_t* path, std::wstring* contentPath) {
  FileIds ids;
  if (!LookupFileIds(path, &ids)) return -2;
  wchar_t relative[260] = {};
  int result = req_content_path(ids, relative);
  if (result != 0) return result;
  // The server's digest always forms a valid relative path; anything else is
  // a broken reply.
  if (!ContentPathFromHex(relative, contentPath)) return -1;
  return 0;
}

int UseTemporaryFile(OpenContext* context, const wchar_t* path) {
  if (IsUsableHandle(context->handle) && context->handleIsTemp) return 0;
  CloseOpenHandle(context);

  std::wstring tempPath;
  if (!TempPath(path, &tempPath)) return -206;

  bool reopen = context->tempStarted;
  bool startEmpty = !reopen && (context->startEmpty || !IsKnownFile(path));
  std::wstring contentPath;
  if (!reopen && !startEmpty) {
    int result = LatestContentPath(path, &contentPath);
    if (result != 0) return result;
  }

  // Making or opening the file and counting the hold happen together, so that
  // a cleanup never finishes the file while an open is just taking it.
  std::lock_guard<std::mutex> lock(g_tempHoldersLock);
  HANDLE handle = nullptr;
  if (reopen) {
    // Reopened after an error closed it: the bytes this open wrote stay.
    handle = OpenTemporary(tempPath, OPEN_ALWAYS);
  } else if (startEmpty) {
    handle = OpenTemporary(tempPath, CREATE_ALWAYS);
  } else {
    handle = StartAsCopy(contentPath, tempPath);
  }
  if (!IsUsableHandle(handle)) return -6;
  HoldTemporaryFile(context, handle, tempPath);
  context->tempStarted = true;
  return 0;
}

int UseReadableFile(OpenContext* context, const wchar_t* path) {
  if (IsUsableHandle(context->handle)) return 0;
  if (context->tempStarted) return UseTemporaryFile(context, path);

  std::wstring contentPath;
  int result = LatestContentPath(path, &contentPath);
  if (result != 0) return result;
  HANDLE handle = CreateFileW(contentPath.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (!IsUsableHandle(handle)) return -6;
  context->handle = handle;
  context->handleIsTemp = false;
  return 0;
}
