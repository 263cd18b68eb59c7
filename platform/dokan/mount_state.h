// The state of one running mount and of its opens, shared by the FUSE entry
// points of this folder, and the helpers that call the drive's operations the
// way Dokan calls them.
//
// Threads: a MountState is shared by all worker threads of its session; its
// open table is guarded by opensLock. Every entry point holds OpenRecord::lock
// while it calls the drive for that open (the kernel may send several requests
// of one open at once): reads share it, so that read-ahead requests run side
// by side; every other call holds it alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/dokan/dokan.h"
#include "platform/dokan/kernel_cache.h"

// The operation slots, in table order, for counting calls.
enum class DokanSlot : size_t {
  CreateFile, OpenDirectory, CreateDirectory, Cleanup, CloseFile, ReadFile, WriteFile,
  FlushFileBuffers, GetFileInformation, FindFiles, FindFilesWithPattern, SetFileAttributes,
  SetFileTime, DeleteFile, DeleteDirectory, MoveFile, SetEndOfFile, SetAllocationSize, LockFile,
  UnlockFile, GetDiskFreeSpace, GetVolumeInformation, Unmount, GetFileSecurity, SetFileSecurity,
  CopyFileRange,
};
constexpr size_t kDokanSlotCount = 26;
extern const char* const kDokanSlotNames[kDokanSlotCount];

// Result of an empty opening slot: ERROR_NOT_SUPPORTED.
constexpr int kSlotNotSupported = -50;

// One listed entry, ready for the kernel.
struct ListedEntry {
  std::string name;
  struct stat st;
};

struct MountState;

struct OpenRecord {
  DOKAN_FILE_INFO info{};
  std::wstring path;                // the drive path; changed only under opensLock and lock
  std::shared_mutex lock;           // reads share it; other drive calls hold it alone
  bool cleaned = false;             // Cleanup has run at least once (under lock)
  // Read without the lock by FindWrittenOpen and written by unlink and rename,
  // so that neither waits for a long drive call of this open.
  std::atomic<bool> deleted{false}; // its name was unlinked or replaced while open
  std::atomic<bool> dirty{false};   // written or cut since the last Cleanup
  std::atomic<bool> closed{false};  // CloseFile has run
  pid_t opener = 0;                 // the process that opened it (set before it is tracked)
  bool writable = false;            // opened for writing (set before it is tracked)
  // The name libfuse hid the open under after its file was unlinked (set
  // under opensLock); the drive keeps hearing the open's own path.
  std::wstring hiddenPath;
  std::vector<ListedEntry>* listing = nullptr; // where FindFiles entries go, during a listing
  std::vector<ListedEntry> listed;             // a directory open's last listing
  MountState* mount = nullptr;
  // The path the open was noted under in the kernel cache table; empty when
  // it was not.
  std::wstring kernelCachePath;
};

struct MountState {
  PDOKAN_OPTIONS options = nullptr;
  PDOKAN_OPERATIONS operations = nullptr;
  double attrTimeout = 1.0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The mount point's real path, as /proc names the files below it.
  std::string mountPath;
  std::atomic<ULONG> nextOpenNumber{0};
  std::array<std::atomic<uint64_t>, kDokanSlotCount> calls{};
  std::mutex opensLock;
  std::map<OpenRecord*, std::shared_ptr<OpenRecord>> opens;  // open, create and opendir
  // The hidden names given to unlinked opens that libfuse has not unlinked
  // yet (it does at their last release); under opensLock. Any other name of
  // that form is an ordinary name of the store.
  std::set<std::wstring> hiddenNames;
  // When files were last released, by path, for a few seconds (under
  // opensLock): libfuse counts a file open until just after its release
  // returns, and may hide it meanwhile.
  std::map<std::wstring, std::chrono::steady_clock::time_point> recentReleases;
  KernelCacheTable kernelCache;  // which opens may keep the kernel's cached pages
};

// The mount whose request the calling worker thread serves.
MountState& CurrentMount();

// Calls one operation slot, counting the call; an empty slot gives whenEmpty.
template <typename Fn, typename... Args>
int CallSlot(MountState& mount, DokanSlot slot, Fn fn, int whenEmpty, Args&&... args) {
  mount.calls[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
  if (fn == nullptr) return whenEmpty;
  return fn(std::forward<Args>(args)...);
}

// Prepares record for a new open of path: a zero Context, the caller's
// process id, the next open number.
void BeginOpen(MountState& mount, OpenRecord* record, const std::wstring& path, bool isDirectory);

// The open table, used to keep opens' paths in step with the namespace.
// Lock order: opensLock before an OpenRecord::lock or the kernel cache
// table's lock, never the other way.
void TrackOpen(MountState& mount, const std::shared_ptr<OpenRecord>& record);
// Also ends the open's note in the kernel cache table.
std::shared_ptr<OpenRecord> TakeTrackedOpen(MountState& mount, OpenRecord* record);
// Notes a tracked file open under path in the kernel cache table
// (NoteOpenForKernelCache), where renames move it along (MoveOpenPaths).
bool NoteOpenOfTrackedFile(MountState& mount, OpenRecord& record, const std::wstring& path, bool mayWrite,
                           bool* first);
// An open of path that holds writes not yet committed, or null.
std::shared_ptr<OpenRecord> FindWrittenOpen(MountState& mount, const std::wstring& path);

// How many other tracked opens of record's path, by any process, were opened
// for writing. Takes opensLock: never called under a record's lock.
int OtherWritableOpens(MountState& mount, const OpenRecord& record);
// After an unlink of path (or a rename over it): opens of that name no longer
// own it, so they must not register content under it any more.
void MarkOpensDeleted(MountState& mount, const std::wstring& path);
// After a rename: opens at or below from now live at the same place below to
// (the hidden names of unlinked opens, and their notes in the kernel cache
// table, too).
void MoveOpenPaths(MountState& mount, const std::wstring& from, const std::wstring& to);
// After a hiding rename: the deleted opens of from now answer to hidden.
void NoteHiddenOpens(MountState& mount, const std::wstring& from, const std::wstring& hidden);
// An open (not yet closed) hidden under the name hidden, or null.
std::shared_ptr<OpenRecord> FindHiddenOpen(MountState& mount, const std::wstring& hidden);
// Whether hidden is a name this mount gave to an unlinked open, not yet
// unlinked; TakeHiddenName also forgets it (libfuse's unlink of it).
bool IsOwnHiddenName(MountState& mount, const std::wstring& hidden);
bool TakeHiddenName(MountState& mount, const std::wstring& hidden);
// Whether a file open at path is live (not closed, its name not unlinked),
// or was released a moment ago: only such a file may be hidden by libfuse's
// rename to a hidden name. NoteFileReleased records a release.
bool HasLiveFileOpen(MountState& mount, const std::wstring& path);
void NoteFileReleased(MountState& mount, const std::wstring& path);

// After the session ended: the kernel drops the releases it had not yet
// delivered when the mount went, so every open still tracked is ended here as
// its release would have ended it (Cleanup when it holds changes, then
// CloseFile), and nothing the drive keeps for an open is left behind.
void EndLeftOpens(MountState& mount);

// The open of a FUSE file handle.
inline OpenRecord* RecordOf(uint64_t fh) { return reinterpret_cast<OpenRecord*>(fh); }

// Serves a call that comes without an open, as Dokan does: CreateFile
// (OPEN_EXISTING) with one fresh DOKAN_FILE_INFO, then operation, then Cleanup
// and CloseFile. Returns 0 or a negated errno: CreateFile's failure, else the
// operation's result.
int RunPathCall(MountState& mount, const std::wstring& path, DWORD desiredAccess,
                const std::function<int(OpenRecord&)>& operation);

// The same sequence around CreateDirectory.
int RunCreateDirectory(MountState& mount, const std::wstring& path);

// Lists an open directory through FindFilesWithPattern ("*") or, when that
// slot is empty, FindFiles. Returns 0 or a negated errno; on failure
// *entries holds nothing.
int ListDirectory(MountState& mount, OpenRecord& record, std::vector<ListedEntry>* entries);

// Fills *st for the open record from GetFileInformation. Returns 0 or a
// negated errno.
int StatOfOpen(MountState& mount, OpenRecord& record, struct stat* st);
