// Keeps the table of live opens in step with renames, unlinks and releases, and runs the drive's
// operation slots in their fixed sequences. A lasting open is prepared by BeginOpen, entered in
// the table and taken out at its end, while a call by path alone uses a record on the stack that
// never enters it. Scans and path changes happen under opensLock, with a record's lock or the
// kernel cache table's lock taken inside it. The drive itself is called here with opensLock
// released, and its failures leave as FUSE results through FuseResultFromDokan.
#define FUSE_USE_VERSION 314
#include "platform/dokan/mount_state.h"

#include <fuse.h>

#include <cerrno>
#include <cwchar>

#include "platform/dokan/drive_path.h"
#include "platform/dokan/error_map.h"
#include "platform/dokan/file_stat.h"

// The order must follow the DokanSlot enumerators, so that one index means the same slot here and
// in MountState::calls.
const char* const kDokanSlotNames[kDokanSlotCount] = {
    "CreateFile",       "OpenDirectory",     "CreateDirectory",      "Cleanup",
    "CloseFile",        "ReadFile",          "WriteFile",            "FlushFileBuffers",
    "GetFileInformation", "FindFiles",       "FindFilesWithPattern", "SetFileAttributes",
    "SetFileTime",      "DeleteFile",        "DeleteDirectory",      "MoveFile",
    "SetEndOfFile",     "SetAllocationSize", "LockFile",             "UnlockFile",
    "GetDiskFreeSpace", "GetVolumeInformation", "Unmount",           "GetFileSecurity",
    "SetFileSecurity",  "CopyFileRange",
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The fill function handed to FindFiles: the open's record says where the
// entries of the listing under way go.
int FillFindData(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO info) {
  if (data == nullptr || info == nullptr) return 1;
  auto* record = reinterpret_cast<OpenRecord*>(info->DokanContext);
  if (record == nullptr || record->listing == nullptr) return 1;
  // The bounded scan stops at MAX_PATH even when the drive left the name without a terminator.
  size_t length = wcsnlen(data->cFileName, MAX_PATH);
  ListedEntry entry;
  // A name the kernel cannot show (not text, or one that would read as a path)
  // is left out rather than shown under another name.
  if (length == 0 || !Utf8FromWide(data->cFileName, length, &entry.name)) return 0;
  if (entry.name == "." || entry.name == ".." || entry.name.find('/') != std::string::npos) return 0;
  StatFromFields(FieldsOf(*data), record->mount->uid, record->mount->gid, &entry.st);
  record->listing->push_back(std::move(entry));
  return 0;
}

}  // namespace

MountState& CurrentMount() {
  return *static_cast<MountState*>(fuse_get_context()->private_data);
}

// The record's own address goes into DokanContext, where FillFindData finds it again, so the
// record must stay at this address for as long as info is in use.
void BeginOpen(MountState& mount, OpenRecord* record, const std::wstring& path, bool isDirectory) {
  record->mount = &mount;
  record->path = path;
  record->info = DOKAN_FILE_INFO{};
  record->info.DokanContext = reinterpret_cast<ULONG64>(record);
  record->info.DokanOptions = mount.options;
  fuse_context* context = fuse_get_context();
  record->info.ProcessId = context ? static_cast<ULONG>(context->pid) : 0;
  record->info.IsDirectory = isDirectory ? 1 : 0;
  // fetch_add returns the value before the addition, so the first open of a mount gets number 1
  // and 0 is not handed out at the start.
  record->info.OpenNumber = mount.nextOpenNumber.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TrackOpen(MountState& mount, const std::shared_ptr<OpenRecord>& record) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  mount.opens.emplace(record.get(), record);
}

// Null means the record is not in the table, for example because it was taken before. Otherwise
// the caller receives the table's reference, which keeps the record alive after the entry is gone.
std::shared_ptr<OpenRecord> TakeTrackedOpen(MountState& mount, OpenRecord* record) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  auto found = mount.opens.find(record);
  if (found == mount.opens.end()) return nullptr;
  std::shared_ptr<OpenRecord> taken = std::move(found->second);
  mount.opens.erase(found);
  // Under opensLock, as renames move the noted opens: the count this open
  // added is taken from the path it is noted under now.
  if (!taken->kernelCachePath.empty()) NoteReleaseForKernelCache(mount.kernelCache, taken->kernelCachePath);
  return taken;
}

bool NoteOpenOfTrackedFile(MountState& mount, OpenRecord& record, const std::wstring& path, bool mayWrite,
                           bool* first) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  // Storing the path and adding the count under one hold of opensLock keeps a rename from falling
  // between them, which would leave the release looking for the count under the wrong name.
  record.kernelCachePath = path;
  return NoteOpenForKernelCache(mount.kernelCache, path, record.info.ContentTag, mayWrite, first);
}

std::shared_ptr<OpenRecord> FindWrittenOpen(MountState& mount, const std::wstring& path) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  for (auto& [key, record] : mount.opens) {
    // Paths change only under opensLock, which is held here; the flags are a
    // hint that the caller checks again under the record's own lock.
    if (record->dirty && !record->deleted && !record->closed && record->path == path) return record;
  }
  return nullptr;
}

int OtherWritableOpens(MountState& mount, const OpenRecord& record) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  int count = 0;
  for (auto& [key, other] : mount.opens) {
    if (other.get() != &record && other->writable && !other->closed && other->path == record.path) ++count;
  }
  return count;
}

void MarkOpensDeleted(MountState& mount, const std::wstring& path) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  for (auto& [key, record] : mount.opens) {
    // The path itself stays as it was, since the drive keeps hearing it. The flag is what stops
    // MoveOpenPaths from moving it and FindWrittenOpen from returning the open.
    if (record->path == path) record->deleted = true;
  }
}

void MoveOpenPaths(MountState& mount, const std::wstring& from, const std::wstring& to) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  for (auto& [key, record] : mount.opens) {
    // Drive calls receive a raw pointer into record->path, so the string may change only once no
    // call of this open is running. The rename therefore waits here for such a call to finish.
    std::lock_guard<std::shared_mutex> recordGuard(record->lock);
    if (!record->deleted && IsSameOrBelow(record->path, from)) {
      // With from \a and to \b, the path \a\x keeps its tail \x and becomes \b\x; the path \a
      // itself has an empty tail and becomes \b.
      record->path = to + record->path.substr(from.size());
    }
    // An unlinked open's hidden name moves with its directory, as the
    // kernel's and libfuse's node of it do.
    if (!record->hiddenPath.empty() && IsSameOrBelow(record->hiddenPath, from)) {
      record->hiddenPath = to + record->hiddenPath.substr(from.size());
    }
    if (!record->kernelCachePath.empty() && IsSameOrBelow(record->kernelCachePath, from)) {
      record->kernelCachePath = to + record->kernelCachePath.substr(from.size());
    }
  }
  // The counts move under the same hold of opensLock as the records' kernelCachePath, so a later
  // TakeTrackedOpen finds its count where its record says it is.
  MoveKernelCacheOpens(mount.kernelCache, from, to);
  // Elements of a set cannot be changed in place, so the names are rebuilt into a second set and
  // swapped in.
  std::set<std::wstring> moved;
  for (const std::wstring& hidden : mount.hiddenNames) {
    moved.insert(IsSameOrBelow(hidden, from) ? to + hidden.substr(from.size()) : hidden);
  }
  mount.hiddenNames.swap(moved);
}

void NoteHiddenOpens(MountState& mount, const std::wstring& from, const std::wstring& hidden) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  mount.hiddenNames.insert(hidden);
  for (auto& [key, record] : mount.opens) {
    // Matches only after MarkOpensDeleted has run for the name. An open that was hidden earlier
    // keeps the hidden name it has.
    if (record->deleted && record->hiddenPath.empty() && record->path == from) {
      record->hiddenPath = hidden;
    }
  }
}

std::shared_ptr<OpenRecord> FindHiddenOpen(MountState& mount, const std::wstring& hidden) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  for (auto& [key, record] : mount.opens) {
    if (!record->closed && record->hiddenPath == hidden) return record;
  }
  return nullptr;
}

bool IsOwnHiddenName(MountState& mount, const std::wstring& hidden) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  return mount.hiddenNames.count(hidden) != 0;
}

bool TakeHiddenName(MountState& mount, const std::wstring& hidden) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  return mount.hiddenNames.erase(hidden) != 0;
}

namespace {

// How long after its release a file may still be hidden by libfuse.
constexpr std::chrono::seconds kReleaseWindow{2};

}  // namespace

bool HasLiveFileOpen(MountState& mount, const std::wstring& path) {
  std::lock_guard<std::mutex> guard(mount.opensLock);
  for (auto& [key, record] : mount.opens) {
    if (!record->closed && !record->deleted && !record->info.IsDirectory && record->path == path) return true;
  }
  // With no live open, a recent release still counts: a file released at 10.0 s answers true at
  // 11.5 s and false from 12.0 s on.
  auto released = mount.recentReleases.find(path);
  return released != mount.recentReleases.end() &&
         std::chrono::steady_clock::now() - released->second < kReleaseWindow;
}

void NoteFileReleased(MountState& mount, const std::wstring& path) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(mount.opensLock);
  // Sweeping expired entries at every release keeps the map from growing with each file ever
  // closed.
  for (auto it = mount.recentReleases.begin(); it != mount.recentReleases.end();) {
    it = now - it->second >= kReleaseWindow ? mount.recentReleases.erase(it) : std::next(it);
  }
  mount.recentReleases[path] = now;
}

void EndLeftOpens(MountState& mount) {
  std::map<OpenRecord*, std::shared_ptr<OpenRecord>> left;
  {
    std::lock_guard<std::mutex> guard(mount.opensLock);
    // Emptying the table in one swap lets the drive calls below run without opensLock, and the
    // local map keeps the records alive until they are ended.
    left.swap(mount.opens);
  }
  DOKAN_OPERATIONS& ops = *mount.operations;
  for (auto& [key, record] : left) {
    std::lock_guard<std::shared_mutex> guard(record->lock);
    if (record->closed) continue;
    // A file that was cleaned and not changed since needs CloseFile alone. Directories get Cleanup
    // in any case.
    if (record->info.IsDirectory || !record->cleaned || record->dirty) {
      CallSlot(mount, DokanSlot::Cleanup, ops.Cleanup, 0, record->path.c_str(), &record->info);
    }
    CallSlot(mount, DokanSlot::CloseFile, ops.CloseFile, 0, record->path.c_str(), &record->info);
    record->closed = true;
  }
}

// A failed CreateFile ends the sequence at once, without Cleanup or CloseFile, because nothing was
// opened. The record is not tracked, so renames do not change its path during the call.
int RunPathCall(MountState& mount, const std::wstring& path, DWORD desiredAccess,
                const std::function<int(OpenRecord&)>& operation) {
  OpenRecord record;
  BeginOpen(mount, &record, path, false);
  DOKAN_OPERATIONS& ops = *mount.operations;
  int opened = CallSlot(mount, DokanSlot::CreateFile, ops.CreateFile, kSlotNotSupported,
                        path.c_str(), desiredAccess, kShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, &record.info);
  if (opened < 0) return FuseResultFromDokan(opened);
  int result = operation(record);
  CallSlot(mount, DokanSlot::Cleanup, ops.Cleanup, 0, path.c_str(), &record.info);
  CallSlot(mount, DokanSlot::CloseFile, ops.CloseFile, 0, path.c_str(), &record.info);
  return result;
}

int RunCreateDirectory(MountState& mount, const std::wstring& path) {
  OpenRecord record;
  BeginOpen(mount, &record, path, true);
  DOKAN_OPERATIONS& ops = *mount.operations;
  int created = CallSlot(mount, DokanSlot::CreateDirectory, ops.CreateDirectory,
                         kSlotNotSupported, path.c_str(), &record.info);
  if (created < 0) return FuseResultFromDokan(created);
  CallSlot(mount, DokanSlot::Cleanup, ops.Cleanup, 0, path.c_str(), &record.info);
  CallSlot(mount, DokanSlot::CloseFile, ops.CloseFile, 0, path.c_str(), &record.info);
  return 0;
}

int ListDirectory(MountState& mount, OpenRecord& record, std::vector<ListedEntry>* entries) {
  entries->clear();
  // The listing pointer is shared state of the record and is valid only during this call, so two
  // listings of one record must not overlap.
  record.listing = entries;
  DOKAN_OPERATIONS& ops = *mount.operations;
  int result;
  if (ops.FindFilesWithPattern != nullptr) {
    result = CallSlot(mount, DokanSlot::FindFilesWithPattern, ops.FindFilesWithPattern, 0,
                      record.path.c_str(), L"*", FillFindData, &record.info);
  } else {
    result = CallSlot(mount, DokanSlot::FindFiles, ops.FindFiles, 0, record.path.c_str(),
                      FillFindData, &record.info);
  }
  record.listing = nullptr;
  if (result < 0) {
    // Entries that arrived before the failure are dropped, so a partial listing is not taken for a
    // whole one.
    entries->clear();
    return FuseResultFromDokan(result);
  }
  return 0;
}

int StatOfOpen(MountState& mount, OpenRecord& record, struct stat* st) {
  BY_HANDLE_FILE_INFORMATION information{};
  // Set before the call, so that a directory keeps its type even when the slot is empty and
  // CallSlot reports success without filling anything in.
  if (record.info.IsDirectory) information.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  // A drive that leaves the link count alone describes a file with its name.
  information.nNumberOfLinks = 1;
  int result = CallSlot(mount, DokanSlot::GetFileInformation, mount.operations->GetFileInformation,
                        0, record.path.c_str(), &information, &record.info);
  if (result < 0) return FuseResultFromDokan(result);
  StatFromFields(FieldsOf(information), mount.uid, mount.gid, st);
  return 0;
}
