// Namespace changes: creating directories and one-way roots, deleting files
// and directories, renaming and moving. Each is one request; on success the id
// caches and the open-file records follow, on failure they stay as they were.
// A request whose reply was lost with its connection (a server going down
// under it) is settled by listing the parents it changes: a change they show
// made succeeded; one they show not made never took effect and is sent once
// more. Deletes, renames and moves hold g_namespaceLock exclusively, so that
// no commit registers under a path while it changes.
#include <cwchar>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "protocol/requests.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/history.h"
#include "svr_src/id_cache.h"
#include "svr_src/open_context.h"
#include "svr_src/open_file.h"
#include "svr_src/open_file_io.h"
#include "svr_src/path_names.h"
#include "svr_src/listing.h"
#include "svr_src/trace.h"

namespace {

bool IsKnownEntry(const wchar_t* path) { return IsKnownDirectory(path) || IsKnownFile(path); }

// Whether the name of a top-level entry of "\\sync" or "\\oneway" is held
// by an entry shown in the other folder (the two share the store's root).
bool TakenInTheOtherTopFolder(const wchar_t* path) {
  const std::wstring other = OtherTopFolderPath(path);
  if (other.empty()) return false;
  ListParentAgain(other.c_str());
  return IsKnownEntry(other.c_str());
}

// Settles a change whose reply was lost: gone is the path it takes away (the
// deleted or moved entry), arrives the path it makes (a move's target; null
// for a deletion). Lists their parents; the change counts as made (0) when
// gone is no longer there and arrives is, and as not made when gone is still
// there: then it is sent again (sendAgain), once. -1 when neither holds, or
// the second outcome is lost too; otherwise the second sending's result.
int SettleLostChange(const wchar_t* gone, const wchar_t* arrives, const std::function<int()>& sendAgain) {
  for (int attempt = 1;; ++attempt) {
    ListParentAgain(gone);
    if (arrives != nullptr) ListParentAgain(arrives);
    const bool stillThere = IsKnownEntry(gone);
    if (!stillThere && (arrives == nullptr || IsKnownEntry(arrives))) return 0;
    if (!stillThere || attempt == 2) return -1;
    const int result = sendAgain();
    if (result != kChangeOutcomeUnknown) return result;
  }
}

// Sends a change (send), settling it as above when its reply is lost.
int SendSettlingLoss(const wchar_t* gone, const wchar_t* arrives, const std::function<int()>& send) {
  const int result = send();
  return result == kChangeOutcomeUnknown ? SettleLostChange(gone, arrives, send) : result;
}

// Where this drive sees path's entry, sent with a change of it so that the
// server refuses the change once another client has moved the entry away
// (or renamed, replaced or removed it): the id caches may still hold the
// entry under its old path. Null when the parent is not known.
class SeenAtPath {
 public:
  explicit SeenAtPath(const wchar_t* path) : split_(SplitParent(path)) {
    known_ = LookupDirIds(split_.parent.c_str(), &seen_.parent);
    seen_.name = split_.name.c_str();
  }
  SeenAtPath(const SeenAtPath&) = delete;
  SeenAtPath& operator=(const SeenAtPath&) = delete;
  const SeenPlace* get() const { return known_ ? &seen_ : nullptr; }

 private:
  ParentSplit split_;
  SeenPlace seen_;
  bool known_ = false;
};

bool LookupIds(const wchar_t* path, FileIds* ids) { return LookupFileIds(path, ids); }
bool LookupIds(const wchar_t* path, DirIds* ids) { return LookupDirIds(path, ids); }
bool SameEntry(const FileIds& a, const FileIds& b) { return a.file_id == b.file_id; }
bool SameEntry(const DirIds& a, const DirIds& b) { return a == b; }

// Sends a change of the entry at path (a file, or a directory, by the kind
// of Ids) with the identifiers this drive knows for it and where it saw it,
// settling a lost reply as SendSettlingLoss does (arrives as there). When
// the server refuses the change, the parent is listed again:
//  - nothing there now: another client moved or removed the entry, which the
//    change must not follow; it answers notFound, as for a missing path;
//  - another entry of the kind there now: another client put it there since
//    (a save that replaced the file, say); the change is sent again, for
//    that entry, as a change by name would on one disk;
//  - otherwise the refusal stands.
// *used: the identifiers of the last sending. Other clients saving the same
// name over and over may replace it again before each sending, so a few
// sendings are made before the refusal stands.
constexpr int kChangeAttempts = 4;
template <typename Ids>
int ChangeAtPath(const wchar_t* path, const wchar_t* arrives, int notFound, Ids* used,
                 const std::function<int(const Ids&, const SeenPlace*)>& change) {
  if (!LookupIds(path, used)) return notFound;
  for (int attempt = 1;; ++attempt) {
    SeenAtPath seen(path);
    const int result = SendSettlingLoss(path, arrives, [&] { return change(*used, seen.get()); });
    if (result == 0 || attempt == kChangeAttempts) return result;
    ListParentAgain(path);
    Ids now;
    if (!LookupIds(path, &now)) return IsKnownEntry(path) ? result : notFound;
    if (SameEntry(now, *used)) return result;
    *used = now;
  }
}

// A creation of path (a directory or one-way root) whose reply was lost:
// true with *created when the parent's listing shows the directory.
bool ListedAsCreated(const wchar_t* path, DirIds* created) {
  ListParentAgain(path);
  return LookupDirIds(path, created);
}

}  // namespace

int SyncCreateDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncCreateDirectory", fileName, info);
  if (IsHistoryPath(fileName)) return kHistoryWriteProtected;
  if (IsRootPath(fileName) || IsTopLevelPath(fileName)) return -5;
  ResolvePath(fileName);
  if (int refused = RefusedSpelling(fileName, -183)) return refused;
  if (IsKnownDirectory(fileName) || IsKnownFile(fileName)) return -183;
  int result = CheckName(fileName);
  if (result != 0) return result;

  ParentSplit split = SplitParent(fileName);
  DirIds parent;
  if (!LookupDirIds(split.parent.c_str(), &parent)) return -3;
  DirIds created;
  for (int attempt = 1;; ++attempt) {
    if (IsOnewayRootPath(fileName)) {
      result = req_create_oneway_root(split.name.c_str(), &created);
    } else {
      result = req_create_directory(parent, split.name.c_str(), &created);
    }
    if (result != kCreateOutcomeUnknown) break;
    if (ListedAsCreated(fileName, &created)) return 0;
    if (IsKnownFile(fileName)) return -183;
    if (attempt == 2) return -1;
  }
  if (result != 0) {
    // Another client may have made the name since this drive listed the
    // directory: that is "exists" (mkdir -p goes on), not an error.
    ListParentAgain(fileName);
    if (IsKnownDirectory(fileName) || IsKnownFile(fileName) || TakenInTheOtherTopFolder(fileName)) return -183;
    return result;
  }
  PutDirectory(fileName, created);
  return 0;
}

int SyncDeleteFile(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncDeleteFile", fileName, info);
  if (IsHistoryPath(fileName)) return kHistoryWriteProtected;
  if (IsTopLevelPath(fileName) || IsOnewayRootPath(fileName)) return -5;
  ResolvePath(fileName);
  if (int refused = RefusedSpelling(fileName, -2)) return refused;
  // Other opens of the file keep reading its own bytes after the name is gone.
  OpenFilePtr open = FindOpenFile(fileName);
  const OpenContext* context = FindOpenContext(info);
  int ownOpens = context != nullptr && context->file == open ? 1 : 0;
  const bool openElsewhere = open && OpenFileOpens(*open) > ownOpens;
  if (openElsewhere) KeepOpenFileBytes(*open);
  std::unique_lock<std::shared_mutex> namespaceGuard(g_namespaceLock);
  FileIds ids;
  int result = ChangeAtPath<FileIds>(fileName, nullptr, -2, &ids, req_del_file);
  // A file open here that another client has taken away from the name
  // (moved, renamed or removed it) meanwhile: the name no longer holds it,
  // as the deletion asks, and its opens go on unnamed. libfuse takes the
  // name from an open file so before a rename over it, which then goes on.
  if (result == -2 && openElsewhere && !IsKnownFile(fileName)) result = 0;
  if (result != 0) return result;
  NoteRecycleBinChanged();
  EraseFile(fileName);
  UnlinkOpenFile(fileName);
  return 0;
}

int SyncDeleteDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  TraceEnter("SyncDeleteDirectory", fileName, info);
  if (IsHistoryPath(fileName)) return kHistoryWriteProtected;
  if (IsRootPath(fileName) || IsTopLevelPath(fileName)) return -5;
  ResolvePath(fileName);
  if (int refused = RefusedSpelling(fileName, -3)) return refused;
  std::unique_lock<std::shared_mutex> namespaceGuard(g_namespaceLock);
  DirIds ids;
  int result = ChangeAtPath<DirIds>(fileName, nullptr, -3, &ids, req_del_dir);
  if (result != 0) return result;
  NoteRecycleBinChanged();
  EraseDirectory(fileName);
  return 0;
}

int SyncMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL replaceExisting,
                 PDOKAN_FILE_INFO info) {
  TraceEnter("SyncMoveFile", existingFileName, info);
  // Out of the recycle bin restores; anything else touching history is refused.
  if (IsHistoryPath(existingFileName) || IsHistoryPath(newFileName)) {
    return HistoryMoveFile(existingFileName, newFileName);
  }
  // The root and the two top-level folders are fixed places: none of them can
  // be moved, and nothing can become one.
  if (IsRootPath(existingFileName) || IsTopLevelPath(existingFileName) ||
      IsRootPath(newFileName) || IsTopLevelPath(newFileName)) {
    return -5;
  }
  ResolvePath(existingFileName);
  ResolvePath(newFileName);
  // A source spelled otherwise is not found. A target that is another
  // spelling of an existing entry is taken (a move onto it would replace an
  // entry the caller did not name), unless that entry is the source itself.
  if (int refused = RefusedSpelling(existingFileName, -2)) return refused;
  const bool respelled = EqualsCaseless(existingFileName, newFileName);
  if (int refused = RefusedSpelling(newFileName, respelled ? 0 : -183)) return refused;
  if (IsKnownFile(existingFileName) && IsOnewayRootPath(newFileName)) return -5;
  // A move cannot make a directory a one-way root nor make a one-way root
  // an ordinary directory: that is another kind of entry, which mv makes by
  // copying (the store would only rename it, and it would stay where it was
  // shown).
  if (IsOnewayRootPath(existingFileName) != IsOnewayRootPath(newFileName)) return -17;
  int result = CheckName(newFileName);
  if (result != 0) return result;
  if (std::wcscmp(existingFileName, newFileName) == 0) return 0;

  // A new spelling of the same name renames the entry and replaces nothing.
  // A file that the move replaces keeps its bytes for its opens.
  OpenFilePtr replaced = respelled ? nullptr : FindOpenFile(newFileName);
  if (replaced) KeepOpenFileBytes(*replaced);
  std::unique_lock<std::shared_mutex> namespaceGuard(g_namespaceLock);
  ParentSplit from = SplitParent(existingFileName);
  ParentSplit to = SplitParent(newFileName);
  const bool targetKnown = IsKnownDirectory(newFileName) || IsKnownFile(newFileName);
  if (from.parent == to.parent && (respelled || !targetKnown)) {
    result = RenameInPlace(existingFileName, newFileName, to.name.c_str());
  } else {
    result = MoveToParent(existingFileName, newFileName, replaceExisting, to.parent.c_str(),
                          to.name.c_str());
  }
  if (result != 0 && !respelled && !targetKnown) {
    // Another client may have made the target since this drive listed its
    // directory: the move is judged again against what holds the name now,
    // and replaces it when the caller allowed that, as over a known target.
    ListParentAgain(newFileName);
    if (IsKnownDirectory(newFileName) || IsKnownFile(newFileName)) {
      if (int refused = RefusedSpelling(newFileName, -183)) return refused;
      result = MoveToParent(existingFileName, newFileName, replaceExisting, to.parent.c_str(),
                            to.name.c_str());
    } else if (TakenInTheOtherTopFolder(newFileName)) {
      result = -183;
    }
  }
  if (result == 0) {
    // A replaced file went into the recycle bin.
    NoteRecycleBinChanged();
    if (!respelled) UnlinkOpenFile(newFileName);
    MoveOpenFiles(existingFileName, newFileName);
    if (OpenFilePtr moved = FindOpenFile(newFileName)) NoteOpenFileDirectory(*moved, newFileName);
  }
  return result;
}

int RenameInPlace(const wchar_t* existingPath, const wchar_t* newPath, const wchar_t* newName) {
  DirIds dir;
  if (LookupDirIds(existingPath, &dir)) {
    int result = ChangeAtPath<DirIds>(existingPath, newPath, -2, &dir, [&](const DirIds& ids, const SeenPlace* seen) {
      return req_rename_dir(ids, newName, seen);
    });
    if (result != 0) return result;
    RekeyDirectory(existingPath, newPath, dir);
    return 0;
  }
  FileIds file;
  int result = ChangeAtPath<FileIds>(existingPath, newPath, -2, &file, [&](const FileIds& ids, const SeenPlace* seen) {
    return req_rename_file(ids, newName, seen);
  });
  if (result != 0) return result;
  RekeyFile(existingPath, newPath, file);
  return 0;
}

int MoveToParent(const wchar_t* existingPath, const wchar_t* newPath, BOOL replaceExisting,
                 const wchar_t* newParentPath, const wchar_t* newName) {
  DirIds parent;
  if (!LookupDirIds(newParentPath, &parent)) return -3;
  bool targetIsDirectory = IsKnownDirectory(newPath);
  bool targetIsFile = IsKnownFile(newPath);

  DirIds dir;
  if (LookupDirIds(existingPath, &dir)) {
    if (targetIsFile || (targetIsDirectory && !replaceExisting)) return -183;
    // A move keeps the directory's identifiers; a reply lost and settled
    // leaves them to the target's listing.
    DirIds moved;
    int result = ChangeAtPath<DirIds>(existingPath, newPath, -2, &dir, [&](const DirIds& ids, const SeenPlace* seen) {
      moved = DirIds();
      return req_move_dir(ids, parent, newName, &moved, seen);
    });
    if (result != 0) return result;
    if (moved == DirIds() && !LookupDirIds(newPath, &moved)) moved = dir;
    RekeyDirectory(existingPath, newPath, moved);
    return 0;
  }
  FileIds file;
  if (!LookupFileIds(existingPath, &file)) return -2;
  if (targetIsDirectory || (targetIsFile && !replaceExisting)) return -183;
  FileIds moved;
  int result = ChangeAtPath<FileIds>(existingPath, newPath, -2, &file, [&](const FileIds& ids, const SeenPlace* seen) {
    moved = FileIds();
    return req_move_file(ids, parent, newName, &moved, seen);
  });
  if (result != 0) return result;
  if (moved.file_id == 0 && !LookupFileIds(newPath, &moved)) moved = file;
  RekeyFile(existingPath, newPath, moved);
  return 0;
}
