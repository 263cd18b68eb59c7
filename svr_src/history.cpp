#include "svr_src/history.h"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/textcodec.h"
#include "protocol/requests.h"
#include "svr_src/content_store.h"
#include "svr_src/drive_globals.h"
#include "svr_src/drive_operations.h"
#include "svr_src/history_names.h"
#include "svr_src/id_cache.h"
#include "svr_src/listing.h"
#include "svr_src/path_names.h"

namespace {

constexpr wchar_t kHistoryFolder[] = L"\\history";
constexpr wchar_t kHistorySync[] = L"\\history\\sync";
constexpr wchar_t kHistoryOneway[] = L"\\history\\oneway";
constexpr wchar_t kHistoryRecycle[] = L"\\history\\recycle";
constexpr wchar_t kSyncFolder[] = L"\\sync";
constexpr wchar_t kOnewayFolder[] = L"\\oneway";

// Pages of the recycle bin asked for at once, and the most pages one listing
// reads (a bound on the loop, far above any real bin).
constexpr int32_t kBinPageEntries = 1000;
constexpr int kMaxBinPages = 1000;
// How often a listing of several pages is read again when the bin changed
// while it was read (the pages' counts differ).
constexpr int kBinReadings = 3;

constexpr size_t Length(const wchar_t* text) { return std::char_traits<wchar_t>::length(text); }

// What a history path names.
enum class Kind {
  // Also the outcome when a version or bin listing could not be fetched, so callers report such a
  // failure as a missing name.
  kNone,
  kFolder,      // "\history", "\history\recycle"
  kMirrorDir,   // "\history\sync" and the directories below it
  kVersionDir,  // a file of "\sync", shown as the directory of its versions
  kEntry,       // a version, or a recycle-bin entry (entry.isDirectory)
};

struct Node {
  Kind kind = Kind::kNone;
  std::wstring livePath;  // kMirrorDir and kVersionDir: the path shown, below "\sync" or "\oneway"
  DirIds dir;             // kMirrorDir
  FileIds file;           // kVersionDir
  bool inBin = false;     // kEntry: a recycle-bin entry
  HistoryEntry entry;     // kEntry
};

// The part of path after prefix when path lies strictly below prefix
// ("\history\sync\a" below "\history\sync" gives "\a").
bool RestBelow(const wchar_t* path, const wchar_t* prefix, std::wstring* rest) {
  // The length test comes first so that path[length] is a real character, and the separator test
  // keeps "\history\synced" from passing as something below "\history\sync". The prefix itself is
  // not below itself and gives false.
  size_t length = Length(prefix);
  if (std::wcslen(path) <= length || path[length] != L'\\') return false;
  if (!EqualsCaseless(std::wstring(path, length).c_str(), prefix)) return false;
  *rest = path + length;
  return true;
}

// Age alone does not discard a listing: a name found in a stale one is still used, and staleness
// matters when a name is missing from it.
bool IsStale(const HistoryListing& listing) {
  return std::chrono::steady_clock::now() - listing.fetched >= kListingMemory;
}

// Ignores case and takes the first match; found is left untouched when there is none.
bool FindEntry(const std::vector<HistoryEntry>& entries, const std::wstring& name, HistoryEntry* found) {
  for (const HistoryEntry& entry : entries) {
    if (!EqualsCaseless(entry.name.c_str(), name.c_str())) continue;
    *found = entry;
    return true;
  }
  return false;
}

// ---- The versions of one file ------------------------------------------------------

// Asks the server for the file's versions and keeps them under livePath.
int FetchVersions(const std::wstring& livePath, const FileIds& ids, HistoryListing* listing) {
  comm_web2vs::ReplyFileAllVersion reply;
  if (req_path_history(ids, &reply) != 0) return -1;
  std::vector<VersionStamp> stamps;
  for (const comm_web2vs::VersionInfo& version : reply.versions()) {
    stamps.push_back({version.create_time(), version.attr().size()});
  }
  std::vector<std::wstring> names = VersionEntryNames(SplitParent(livePath.c_str()).name, stamps);
  HistoryListing fetched;
  fetched.fileId = ids.file_id;
  fetched.fetched = std::chrono::steady_clock::now();
  for (int i = 0; i < reply.versions_size(); ++i) {
    const comm_web2vs::VersionInfo& version = reply.versions(i);
    HistoryEntry entry;
    entry.name = names[static_cast<size_t>(i)];
    entry.id = ids.file_id;
    entry.grpId = ids.grp_id;
    entry.pdirId = ids.pdir_id;
    entry.size = version.attr().size();
    entry.time = version.create_time();
    entry.hash = version.attr().hash();
    fetched.entries.push_back(std::move(entry));
  }
  std::lock_guard<std::mutex> guard(g_historyLock);
  g_versionListings[livePath] = fetched;
  *listing = std::move(fetched);
  return 0;
}

// The kept versions of the file, fetched again when they belong to another
// file under that path or are older than the listing memory and lack name.
bool FindVersion(const std::wstring& livePath, const FileIds& ids, const std::wstring& name, HistoryEntry* found) {
  {
    std::lock_guard<std::mutex> guard(g_historyLock);
    auto kept = g_versionListings.find(livePath);
    if (kept != g_versionListings.end() && kept->second.fileId == ids.file_id) {
      if (FindEntry(kept->second.entries, name, found)) return true;
      if (!IsStale(kept->second)) return false;
    }
  }
  HistoryListing listing;
  if (FetchVersions(livePath, ids, &listing) != 0) return false;
  return FindEntry(listing.entries, name, found);
}

// ---- The recycle bin -----------------------------------------------------------------

BinEntryKey KeyOf(const HistoryEntry& entry) { return {entry.isDirectory, entry.id, entry.deletionActionId}; }

// One reading of the bin, page by page, each entry once. False when a
// request failed; *steady is false when the bin changed between pages (the
// server pages by position, so an entry may then be missed).
bool ReadRecycleBin(std::vector<HistoryEntry>* found, bool* steady) {
  found->clear();
  *steady = true;
  std::set<BinEntryKey> seen;
  int64_t firstTotal = -1;
  int32_t index = 0;
  for (int page = 0; page < kMaxBinPages; ++page) {
    comm_web2vs::ReplyShowRecyclebin reply;
    if (req_show_recyclebin(index, kBinPageEntries, &reply) != 0) return false;
    if (firstTotal < 0) firstTotal = reply.total_num();
    if (reply.total_num() != firstTotal) *steady = false;
    for (const comm_web2vs::FileStruct& file : reply.del_files()) {
      if (!IsUsableEntryName(file.name())) continue;
      HistoryEntry entry;
      entry.name = Utf8ToWideString(file.name().data(), file.name().size());
      entry.id = file.file_id();
      entry.grpId = file.grp_id();
      entry.pdirId = file.pdir_id();
      entry.size = file.size();
      entry.time = file.time();
      entry.hash = file.hash();
      entry.deletionActionId = file.action_id();
      if (seen.insert(KeyOf(entry)).second) found->push_back(std::move(entry));
    }
    for (const comm_web2vs::DirStruct& dir : reply.del_dirs()) {
      if (!IsUsableEntryName(dir.name())) continue;
      HistoryEntry entry;
      entry.name = Utf8ToWideString(dir.name().data(), dir.name().size());
      entry.isDirectory = true;
      entry.id = dir.dir_id();
      entry.grpId = dir.grp_id();
      entry.pdirId = dir.pdir_id();
      entry.time = dir.time();
      entry.deletionActionId = dir.action_id();
      if (seen.insert(KeyOf(entry)).second) found->push_back(std::move(entry));
    }
    int received = reply.del_files_size() + reply.del_dirs_size();
    index += received;
    if (received == 0 || index >= reply.total_num()) break;
  }
  return true;
}

int FetchRecycleBin(HistoryListing* listing) {
  std::vector<HistoryEntry> found;
  bool steady = false;
  for (int reading = 0; reading < kBinReadings && !steady; ++reading) {
    if (!ReadRecycleBin(&found, &steady)) return -1;
  }
  // Oldest deletion first: when two entries are new to the book at once, the
  // older one gets the plain name.
  std::stable_sort(found.begin(), found.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.deletionActionId < b.deletionActionId;
  });
  std::vector<BinEntryKey> keys;
  std::vector<std::wstring> names;
  for (const HistoryEntry& entry : found) {
    keys.push_back(KeyOf(entry));
    names.push_back(entry.name);
  }
  HistoryListing fetched;
  fetched.fetched = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(g_historyLock);
  std::vector<std::wstring> shown = BinEntryNames(&g_binNames, keys, names);
  for (size_t i = 0; i < found.size(); ++i) found[i].name = shown[i];
  fetched.entries = std::move(found);
  g_recycleListing = fetched;
  *listing = std::move(fetched);
  return 0;
}

// A listing is current for the listing memory, for names it lacks as for
// those it holds: an entry another client restored since is gone.
bool FindBinEntry(const std::wstring& name, HistoryEntry* found) {
  {
    std::lock_guard<std::mutex> guard(g_historyLock);
    bool fetched = g_recycleListing.fetched != std::chrono::steady_clock::time_point();
    if (fetched && !IsStale(g_recycleListing)) return FindEntry(g_recycleListing.entries, name, found);
  }
  HistoryListing listing;
  if (FetchRecycleBin(&listing) != 0) return false;
  return FindEntry(listing.entries, name, found);
}

// ---- Paths -----------------------------------------------------------------------------

Node Resolve(const wchar_t* path) {
  Node node;
  if (EqualsCaseless(path, kHistoryFolder) || EqualsCaseless(path, kHistoryRecycle)) {
    node.kind = Kind::kFolder;
    return node;
  }
  for (auto [mirror, live] : {std::pair{kHistorySync, kSyncFolder}, std::pair{kHistoryOneway, kOnewayFolder}}) {
    if (!EqualsCaseless(path, mirror)) continue;
    node.kind = Kind::kMirrorDir;
    node.livePath = live;
    node.dir = kStoreRootDirIds;
    return node;
  }
  std::wstring rest;
  if (RestBelow(path, kHistoryRecycle, &rest)) {
    // Deleted directories show empty: only the bin's own entries exist.
    if (std::wcschr(rest.c_str() + 1, L'\\') != nullptr) return node;
    if (FindBinEntry(rest.substr(1), &node.entry)) {
      node.kind = Kind::kEntry;
      node.inBin = true;
    }
    return node;
  }
  std::wstring livePath;
  if (RestBelow(path, kHistorySync, &rest)) {
    livePath = kSyncFolder + rest;
  } else if (RestBelow(path, kHistoryOneway, &rest)) {
    livePath = kOnewayFolder + rest;
  } else {
    return node;
  }
  ResolvePath(livePath.c_str());
  if (LookupDirIds(livePath.c_str(), &node.dir)) {
    node.kind = Kind::kMirrorDir;
    node.livePath = livePath;
    return node;
  }
  if (LookupFileIds(livePath.c_str(), &node.file)) {
    node.kind = Kind::kVersionDir;
    node.livePath = livePath;
    return node;
  }
  ParentSplit split = SplitParent(livePath.c_str());
  FileIds owner;
  if (IsSyncFolder(split.parent.c_str()) || IsOnewayFolder(split.parent.c_str()) ||
      !LookupFileIds(split.parent.c_str(), &owner)) {
    return node;
  }
  if (FindVersion(split.parent, owner, split.name, &node.entry)) node.kind = Kind::kEntry;
  return node;
}

// Leaves versions and deleted files as the nodes that count as plain files; kNone gives false too.
bool IsDirectoryNode(const Node& node) {
  return node.kind == Kind::kFolder || node.kind == Kind::kMirrorDir || node.kind == Kind::kVersionDir ||
         (node.kind == Kind::kEntry && node.entry.isDirectory);
}

void SetName(WIN32_FIND_DATAW* data, const std::wstring& name) {
  // Names beyond 259 characters are cut. wcsncpy adds no terminator when the source fills the
  // count, hence the explicit one below.
  std::wcsncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
  data->cFileName[MAX_PATH - 1] = L'\0';
}

// Whatever the store says of an entry, under "\history" it cannot be changed.
void MakeReadOnly(WIN32_FIND_DATAW* data) {
  data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  data->dwFileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM);
}

WIN32_FIND_DATAW FolderData(const wchar_t* name) {
  WIN32_FIND_DATAW data = TopFolderFindData(name);
  MakeReadOnly(&data);
  return data;
}

WIN32_FIND_DATAW EntryData(const HistoryEntry& entry) {
  WIN32_FIND_DATAW data{};
  data.dwFileAttributes = entry.isDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_READONLY;
  MakeReadOnly(&data);
  FILETIME time = ServerTimeToFileTime(entry.time);
  data.ftCreationTime = time;
  data.ftLastAccessTime = time;
  data.ftLastWriteTime = time;
  // A negative size shows as 0. The value is then split into halves: 5368709120 bytes (5 GiB)
  // gives high 1 and low 1073741824.
  uint64_t size = entry.isDirectory ? 0 : static_cast<uint64_t>(entry.size < 0 ? 0 : entry.size);
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  SetName(&data, entry.name);
  return data;
}

// A "\sync" entry as the mirror shows it: a directory either way (a file
// stands for the directory of its versions), dated as listed, read-only.
void AsMirrorEntry(WIN32_FIND_DATAW* data) {
  // Assigns instead of adding, so the live entry's own attributes are dropped before the read-only
  // bit is set; name and times stay.
  data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  MakeReadOnly(data);
  data->nFileSizeHigh = 0;
  data->nFileSizeLow = 0;
}

// DELETE is left out on purpose of the mask's callers: HistoryCreateFile tests it separately,
// because bin entries may be opened with it.
bool AsksToChange(DWORD access) {
  return (access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES)) != 0;
}

}  // namespace

bool IsHistoryPath(const wchar_t* path) {
  std::wstring rest;
  return EqualsCaseless(path, kHistoryFolder) || RestBelow(path, kHistoryFolder, &rest);
}

int HistoryCreateFile(const wchar_t* path, DWORD desiredAccess, DWORD creationDisposition, DOKAN_FILE_INFO* info) {
  Node node = Resolve(path);
  if (node.kind == Kind::kNone) {
    // Creating a new name is refused as write protected, while merely opening one is answered with
    // file not found (-2).
    return CreatesWhenMissing(creationDisposition) ? kHistoryWriteProtected : -2;
  }
  // From here on the entry exists, so CREATE_NEW fails as already existing (-183) before the
  // write-protection checks.
  if (creationDisposition == CREATE_NEW) return -183;
  if (creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING) {
    return kHistoryWriteProtected;
  }
  if (AsksToChange(desiredAccess)) return kHistoryWriteProtected;
  // Only a recycle-bin entry may be moved (out, to restore it); every other
  // removal is refused before it starts.
  if ((desiredAccess & DELETE) != 0 && !node.inBin) return kHistoryWriteProtected;
  if (IsDirectoryNode(node)) info->IsDirectory = 1;
  return 0;
}

int HistoryOpenDirectory(const wchar_t* path) {
  Node node = Resolve(path);
  if (node.kind == Kind::kNone) return -3;
  // A version or deleted file exists but is no directory, hence -267 and not path not found (-3).
  return IsDirectoryNode(node) ? 0 : -267;
}

int HistoryFindFiles(const wchar_t* path, PFillFindData fill, DOKAN_FILE_INFO* info) {
  if (EqualsCaseless(path, kHistoryFolder)) {
    for (const wchar_t* name : {L"sync", L"oneway", L"recycle"}) {
      WIN32_FIND_DATAW data = FolderData(name);
      fill(&data, info);
    }
    return 0;
  }
  if (EqualsCaseless(path, kHistoryRecycle)) {
    HistoryListing listing;
    if (FetchRecycleBin(&listing) != 0) return -1;
    for (const HistoryEntry& entry : listing.entries) {
      WIN32_FIND_DATAW data = EntryData(entry);
      fill(&data, info);
    }
    return 0;
  }
  Node node = Resolve(path);
  switch (node.kind) {
    case Kind::kMirrorDir:
      return ListIntoCaches(node.livePath, node.dir, [&](WIN32_FIND_DATAW* data) {
        AsMirrorEntry(data);
        fill(data, info);
      });
    case Kind::kVersionDir: {
      HistoryListing listing;
      if (FetchVersions(node.livePath, node.file, &listing) != 0) return -1;
      for (const HistoryEntry& entry : listing.entries) {
        WIN32_FIND_DATAW data = EntryData(entry);
        fill(&data, info);
      }
      return 0;
    }
    case Kind::kEntry:
      return node.entry.isDirectory ? 0 : -267;
    default:
      return -3;
  }
}

int HistoryGetFileInformation(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* buffer) {
  Node node = Resolve(path);
  WIN32_FIND_DATAW data{};
  switch (node.kind) {
    case Kind::kFolder:
      data = FolderData(SplitParent(path).name.c_str());
      break;
    case Kind::kMirrorDir:
      if (IsTopLevelPath(node.livePath.c_str())) {
        data = FolderData(node.livePath.c_str() + 1);  // "sync" or "oneway"
      } else {
        comm_web2vs::DirStruct status;
        int result = req_dir_status(node.dir, &status);
        if (result != 0) return result;
        data = DirEntryToFindData(status);
        AsMirrorEntry(&data);
      }
      break;
    case Kind::kVersionDir: {
      int result = req_file_status(node.file, &data);
      if (result != 0) return result;
      AsMirrorEntry(&data);
      break;
    }
    case Kind::kEntry:
      data = EntryData(node.entry);
      break;
    default:
      return -2;
  }
  CopyFindData(data, buffer);
  return 0;
}

int HistoryReadFile(const wchar_t* path, void* buffer, DWORD toRead, DWORD* bytesRead, LONGLONG offset) {
  *bytesRead = 0;
  // The path is resolved anew on each read, usually from the kept listing.
  Node node = Resolve(path);
  if (node.kind == Kind::kNone) return -2;
  if (node.kind != Kind::kEntry || node.entry.isDirectory) return -5;
  if (offset < 0) return -87;
  // Reading at or past the end succeeds with zero bytes, as bytesRead was cleared above.
  if (offset >= node.entry.size || toRead == 0) return 0;
  // ContentPath gets a bare pointer without a length, so the digest size has to be checked before
  // the call.
  if (node.entry.hash.size() != kSha1DigestSize) return -1;
  std::wstring contentPath;
  if (!ContentPath(reinterpret_cast<const uint8_t*>(node.entry.hash.data()), &contentPath)) return -1;
  // Never through a link, and never a damaged content file (shown cut short
  // or with bytes that are not the version's).
  HANDLE content = nullptr;
  int opened = OpenVersionContent(contentPath, node.entry.size, &content);
  if (opened != 0) return opened == -static_cast<int>(ERROR_FILE_CORRUPT) ? opened : -1;
  int64_t left = node.entry.size - offset;
  // Clips the read to the version's end, comparing in 64 bits before narrowing. For 10000 bytes,
  // offset 8192 and toRead 4096, left is 1808 and so is wanted.
  DWORD wanted = left < static_cast<int64_t>(toRead) ? static_cast<DWORD>(left) : toRead;
  DWORD done = 0;
  auto* bytes = static_cast<char*>(buffer);
  int result = 0;
  // One call may deliver less than asked, so reading continues behind the bytes already received.
  // A call that delivers nothing ends the loop, and the shorter count is returned as success.
  while (done < wanted) {
    DWORD got = 0;
    if (!ReadFileAt(content, bytes + done, wanted - done, offset + done, &got)) {
      result = -1;
      break;
    }
    if (got == 0) break;
    done += got;
  }
  // Reached after success and failure alike, so the handle is closed once on either way out. On
  // failure bytesRead stays 0, even if part of the buffer was filled.
  CloseHandle(content);
  if (result != 0) return result;
  *bytesRead = done;
  return 0;
}

int HistoryMoveFile(const wchar_t* existingPath, const wchar_t* newPath) {
  if (!IsHistoryPath(existingPath) || IsHistoryPath(newPath)) return kHistoryWriteProtected;
  Node node = Resolve(existingPath);
  if (node.kind == Kind::kNone) return -2;
  if (!node.inBin) return kHistoryWriteProtected;
  if (IsRootPath(newPath) || IsTopLevelPath(newPath) || IsOnewayRootPath(newPath)) return -5;
  int result = CheckName(newPath);
  if (result != 0) return result;

  std::unique_lock<std::shared_mutex> namespaceGuard(g_namespaceLock);
  ResolvePath(newPath);
  if (IsKnownDirectory(newPath) || IsKnownFile(newPath)) return -183;
  ParentSplit split = SplitParent(newPath);
  DirIds parent;
  if (!LookupDirIds(split.parent.c_str(), &parent)) return -3;
  if (parent.dir_id == kRootDirIds.dir_id && parent.grp_id == kRootDirIds.grp_id) return -5;
  const HistoryEntry& entry = node.entry;
  if (entry.isDirectory) {
    DirIds ids{entry.id, entry.grpId};
    result = req_restore_dir(ids, &parent, split.name.c_str(), entry.deletionActionId);
    if (result == 0) PutDirectory(newPath, ids);
  } else {
    FileIds ids{entry.id, entry.grpId, entry.pdirId};
    result = req_restore_file(ids, &parent, split.name.c_str(), entry.deletionActionId);
    if (result == 0) PutFile(newPath, FileIds{entry.id, entry.grpId, parent.dir_id});
  }
  if (result == 0) NoteRecycleBinChanged();
  return result;
}

// The names given stay in the book.
void NoteRecycleBinChanged() {
  std::lock_guard<std::mutex> guard(g_historyLock);
  g_recycleListing = HistoryListing();
}
