// Enumeration and metadata: listings, file and directory information,
// attributes, times and security, and the volume queries.
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/file.h"
#include "protocol/requests.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/history.h"
#include "svr_src/id_cache.h"
#include "svr_src/listing.h"
#include "svr_src/open_context.h"
#include "svr_src/open_file_io.h"
#include "svr_src/path_names.h"
#include "svr_src/trace.h"

namespace {

constexpr wchar_t kVolumeName[] = L"NIMBORA";
constexpr DWORD kVolumeSerialNumber = 0x19831116;
constexpr DWORD kMaximumComponentLength = kMaxDriveNameChars;
constexpr DWORD kFileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                                   FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                                   FILE_SUPPORTS_REMOTE_STORAGE;
constexpr wchar_t kFileSystemName[] = L"Nimbora FileSystem";

// Copies text into a buffer of `capacity` characters, always terminated.
void CopyBounded(wchar_t* buffer, DWORD capacity, const wchar_t* text) {
  if (buffer == nullptr || capacity == 0) return;
  std::wcsncpy(buffer, text, capacity - 1);
  buffer[capacity - 1] = L'\0';
}

// The 64-bit size in the two halves a find data or file information holds.
void SetSizeHalves(int64_t size, DWORD* high, DWORD* low) {
  *high = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
  *low = static_cast<DWORD>(size & 0xFFFFFFFF);
}

// A listed file that is open with bytes of its own is listed as its opens see
// it: the kernel takes a listing's sizes for the file's own, and would cut
// reads at a stale one. The records are taken before the listing is asked
// for: a file whose last open ended since then was registered before its
// record went, so the server's answer is current for it.
void DescribeOpenFile(const std::vector<OpenFilePtr>& open, const wchar_t* directory,
                      WIN32_FIND_DATAW* data) {
  if ((data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || open.empty()) return;
  const std::wstring child = ChildPath(directory, data->cFileName);
  for (const OpenFilePtr& file : open) {
    if (!EqualsCaseless(OpenFilePath(*file).c_str(), child.c_str())) continue;
    int64_t size = 0;
    if (OpenFileListedSize(*file, &size)) SetSizeHalves(size, &data->nFileSizeHigh, &data->nFileSizeLow);
    return;
  }
}

// Whether the directory the server describes lies under another parent than
// the one its path names: another client has moved it away.
bool MovedAway(const wchar_t* path, const comm_web2vs::DirStruct& status) {
  if (IsRootPath(path) || IsTopLevelPath(path)) return false;
  ParentSplit split = SplitParent(path);
  DirIds parent;
  return LookupDirIds(split.parent.c_str(), &parent) && status.pdir_id() != parent.dir_id;
}

}  // namespace

int SyncFindFiles(LPCWSTR pathName, PFillFindData fill, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncFindFiles", pathName, info);
  if (IsRootPath(pathName)) {
    for (const wchar_t* name : {L"sync", L"oneway", L"history"}) {
      WIN32_FIND_DATAW data = TopFolderFindData(name);
      fill(&data, info);
    }
    return 0;
  }
  if (IsHistoryPath(pathName)) return HistoryFindFiles(pathName, fill, info);
  ResolvePath(pathName);
  DirIds ids;
  if (!LookupDirIds(pathName, &ids)) return -3;
  std::vector<OpenFilePtr> open = OpenFilesIn(pathName);
  return ListKnownDirectory(pathName, ids, [&](WIN32_FIND_DATAW* data) {
    DescribeOpenFile(open, pathName, data);
    fill(data, info);
  });
}

int SyncGetFileInformation(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION buffer,
                           PDOKAN_FILE_INFO info) {
  TraceEnter("SyncGetFileInformation", fileName, info);
  if (IsHistoryPath(fileName)) return HistoryGetFileInformation(fileName, buffer);
  // An open file is described by its record: its local bytes when it has
  // some, else its version under the path it has now (a rename may have
  // moved it since the open).
  std::wstring path = fileName;
  const OpenContext* context = FindOpenContext(info);
  if (context != nullptr && context->file) {
    int result = 0;
    if (OpenFileInformation(*context->file, buffer, &result)) return result;
    path = OpenFilePath(*context->file);
  }
  fileName = path.c_str();

  ResolvePath(fileName);
  FileIds fileIds;
  if (LookupFileIds(fileName, &fileIds)) {
    WIN32_FIND_DATAW data{};
    int result = req_file_status(fileIds, &data);
    // The file under the path is another one now (kFileGone): once more with it.
    if (result == kFileGone && RelearnStaleFile(fileName, fileIds, &fileIds)) {
      result = req_file_status(fileIds, &data);
    }
    const bool nowDirectory = result == kFileGone && !IsKnownFile(fileName) && IsKnownDirectory(fileName);
    if (!nowDirectory) {
      if (result != 0) return result;
      CopyFindData(data, buffer);
      int64_t size = 0;
      if (context != nullptr && context->file && OpenFileListedSize(*context->file, &size)) {
        SetSizeHalves(size, &buffer->nFileSizeHigh, &buffer->nFileSizeLow);
      }
      return 0;
    }
    // A directory holds the name now: described below.
  }

  DirIds dirIds;
  if (!LookupDirIds(fileName, &dirIds)) return -2;
  if (dirIds.dir_id == kRootDirIds.dir_id && dirIds.grp_id == kRootDirIds.grp_id) {
    dirIds = kStoreRootDirIds;
  }
  comm_web2vs::DirStruct status;
  int result = req_dir_status(dirIds, &status);
  if (result == 0 && MovedAway(fileName, status)) result = kDirGone;
  // The directory under the path is another one now: once more with it.
  if (result == kDirGone && RelearnStaleDirectory(fileName, dirIds, &dirIds)) {
    result = req_dir_status(dirIds, &status);
    if (result == 0 && MovedAway(fileName, status)) result = kDirGone;
  }
  if (result != 0) return result;
  CopyFindData(DirEntryToFindData(status), buffer);
  return 0;
}

int SyncSetFileAttributes(LPCWSTR fileName, DWORD, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetFileAttributes", fileName, info);
  return IsHistoryPath(fileName) ? kHistoryWriteProtected : 0;
}

int SyncSetFileTime(LPCWSTR fileName, const FILETIME*, const FILETIME*, const FILETIME* lastWriteTime,
                    PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetFileTime", fileName, info);
  if (IsHistoryPath(fileName)) return kHistoryWriteProtected;
  // Only a file's modification time is kept; directories take theirs from
  // their entries' changes, and access times are not kept.
  const OpenContext* context = FindOpenContext(info);
  if (lastWriteTime == nullptr || context == nullptr || !context->file) return 0;
  uint64_t ticks = (static_cast<uint64_t>(lastWriteTime->dwHighDateTime) << 32) | lastWriteTime->dwLowDateTime;
  double seconds = (static_cast<double>(ticks) - static_cast<double>(FILETIME_UNIX_EPOCH)) /
                   static_cast<double>(FILETIME_TICKS_PER_SECOND);
  int result = SetOpenFileTime(*context->file, seconds);
  return result == 0 ? 0 : -1450;
}

int SyncGetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION, PSECURITY_DESCRIPTOR descriptor,
                        ULONG bufferLength, PULONG lengthNeeded, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncGetFileSecurity", fileName, info);
  *lengthNeeded = SECURITY_DESCRIPTOR_MIN_LENGTH;
  if (bufferLength < SECURITY_DESCRIPTOR_MIN_LENGTH) return -122;
  if (descriptor == nullptr) return -87;
  // An empty absolute descriptor: revision 1, no control bits, no owner, no
  // group and no access lists.
  auto* bytes = static_cast<unsigned char*>(descriptor);
  std::memset(bytes, 0, SECURITY_DESCRIPTOR_MIN_LENGTH);
  bytes[0] = static_cast<unsigned char>(SECURITY_DESCRIPTOR_REVISION);
  return 0;
}

int SyncSetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG,
                        PDOKAN_FILE_INFO info) {
  TraceEnter("SyncSetFileSecurity", fileName, info);
  return 0;
}

int SyncGetVolumeInformation(LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                             LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                             LPDWORD fileSystemFlags, LPWSTR fileSystemNameBuffer,
                             DWORD fileSystemNameSize, PDOKAN_FILE_INFO) {
  CopyBounded(volumeNameBuffer, volumeNameSize / 2, kVolumeName);
  *volumeSerialNumber = kVolumeSerialNumber;
  *maximumComponentLength = kMaximumComponentLength;
  *fileSystemFlags = kFileSystemFlags;
  CopyBounded(fileSystemNameBuffer, fileSystemNameSize / 2, kFileSystemName);
  return 0;
}

int SyncGetDiskFreeSpace(PULONGLONG freeBytesAvailable, PULONGLONG totalNumberOfBytes,
                         PULONGLONG totalNumberOfFreeBytes, PDOKAN_FILE_INFO) {
  const std::wstring& volume = g_settings.FinishDirectory;
  ULONGLONG available = 0;
  ULONGLONG total = 0;
  ULONGLONG totalFree = 0;
  if (!GetDiskFreeSpaceExW(volume.c_str(), &available, &total, &totalFree)) {
    DebugLogW("SyncGetDiskFreeSpace", 1178, L"Get space of '%ls' failure, err=%d\n",
              volume.c_str(), static_cast<int>(GetLastError()));
    return -1;
  }
  int64_t used = 0;
  if (req_used_size(&used) != 0) return -1;
  *freeBytesAvailable = available;
  *totalNumberOfBytes = available + static_cast<ULONGLONG>(used < 0 ? 0 : used);
  *totalNumberOfFreeBytes = totalFree;
  return 0;
}
