#include "svr_src/listing.h"

#include <cmath>
#include <cwchar>
#include <map>
#include <vector>

#include "mybase/assert_arg.h"
#include "mybase/name_text.h"
#include "platform/textcodec.h"
#include "protocol/exchange.h"
#include "svr_src/drive_globals.h"
#include "svr_src/id_cache.h"
#include "svr_src/path_names.h"

namespace {

void SetTimes(WIN32_FIND_DATAW* data, const FILETIME& time) {
  data->ftCreationTime = time;
  data->ftLastAccessTime = time;
  data->ftLastWriteTime = time;
}

// Copies a name into the record's fixed buffer (259 characters at most).
void SetName(WIN32_FIND_DATAW* data, const std::wstring& name) {
  std::wcsncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
  data->cFileName[MAX_PATH - 1] = L'\0';
}

// A stored name as the drive shows it: controls and bidirectional controls
// escaped (see mybase/name_text.h), so a listing never prints them raw.
std::wstring WideName(const std::string& utf8Name) {
  std::string shown = EscapeHiddenNameChars(utf8Name);
  return Utf8ToWideString(shown.data(), shown.size());
}

}  // namespace

FILETIME ServerTimeToFileTime(double seconds) {
  int64_t whole = 0;
  if (std::isfinite(seconds)) {
    double truncated = std::trunc(seconds);
    // Times beyond what a FILETIME can hold are clamped rather than wrapped.
    if (truncated > 9.0e11) truncated = 9.0e11;
    if (truncated < -1.1e10) truncated = -1.1e10;
    whole = static_cast<int64_t>(truncated);
  }
  uint64_t ticks = static_cast<uint64_t>(whole * static_cast<int64_t>(FILETIME_TICKS_PER_SECOND) +
                                         static_cast<int64_t>(FILETIME_UNIX_EPOCH));
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

WIN32_FIND_DATAW DirEntryToFindData(const comm_web2vs::DirStruct& dir) {
  WIN32_FIND_DATAW data{};
  std::wstring name = WideName(dir.name());
  data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  if (EqualsCaseless(name.c_str(), L"UploadOnly") || EqualsCaseless(name.c_str(), L"Public")) {
    data.dwFileAttributes |= FILE_ATTRIBUTE_SYSTEM;
  }
  SetTimes(&data, ServerTimeToFileTime(dir.time()));
  SetName(&data, name);
  return data;
}

WIN32_FIND_DATAW FileEntryToFindData(const comm_web2vs::FileStruct& file) {
  WIN32_FIND_DATAW data{};
  data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetTimes(&data, ServerTimeToFileTime(file.time()));
  uint64_t size = static_cast<uint64_t>(file.size());
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  SetName(&data, WideName(file.name()));
  return data;
}

WIN32_FIND_DATAW TopFolderFindData(const wchar_t* name) {
  WIN32_FIND_DATAW data{};
  data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM;
  SetTimes(&data, g_referenceTime);
  SetName(&data, name);
  return data;
}

VisibilityRule VisibilityRuleFor(const wchar_t* path) {
  if (IsSyncFolder(path)) return {2, 0};
  if (IsOnewayFolder(path)) return {2, 2};
  return {16, 0};
}

bool IsShownSubdirectory(const comm_web2vs::DirStruct& dir, const VisibilityRule& rule) {
  return dir.grp_root() == 0 && (dir.special_type() & rule.mask) == rule.expected;
}

void CopyFindData(const WIN32_FIND_DATAW& from, BY_HANDLE_FILE_INFORMATION* to) {
  to->dwFileAttributes = from.dwFileAttributes;
  to->ftCreationTime = from.ftCreationTime;
  to->ftLastAccessTime = from.ftLastAccessTime;
  to->ftLastWriteTime = from.ftLastWriteTime;
  to->nFileSizeHigh = from.nFileSizeHigh;
  to->nFileSizeLow = from.nFileSizeLow;
}

bool IsUsableEntryName(const std::string& utf8Name) {
  if (utf8Name.empty() || utf8Name == "." || utf8Name == "..") return false;
  // A longer name could be neither shown whole nor opened through the mount.
  if (utf8Name.size() > kMaxDriveNameChars) return false;
  return utf8Name.find_first_of(std::string("\\/\0", 3)) == std::string::npos;
}

int ListIntoCaches(const std::wstring& path, const DirIds& ids, const ReportEntry& report) {
  // What the caches held directly below path before asking: an entry the
  // answer does not show any more was removed or moved away by another
  // client, and one it shows with other ids was replaced (whatever was cached
  // below the old one goes with it). Entries put while the request is under
  // way are newer than the answer and stay.
  std::map<std::wstring, CachedChild, CaselessLess> before;
  for (CachedChild& entry : CachedChildren(path)) before.emplace(entry.path, std::move(entry));
  comm_web2vs::ReplyListDir reply;
  if (req_list_dir(ids, &reply) != 0) return -1;
  if (reply.current_dir().is_del()) return kDirGone;
  auto settle = [&](const std::wstring& child, bool isDirectory, int64_t id) {
    auto was = before.find(child);
    if (was == before.end()) return;
    if (was->second.isDirectory != isDirectory || was->second.id != id) ForgetUnlessChanged(was->second);
    before.erase(was);
  };

  VisibilityRule rule = VisibilityRuleFor(path.c_str());
  std::wstring child;
  for (const auto& dir : reply.subdirs()) {
    if (!IsShownSubdirectory(dir, rule) || !IsUsableEntryName(dir.name())) continue;
    child = ChildPath(path, WideName(dir.name()));
    WIN32_FIND_DATAW data = DirEntryToFindData(dir);
    if (report) report(&data);
    settle(child, true, dir.dir_id());
    PutDirectory(child, DirIds{dir.dir_id(), dir.grp_id()});
  }
  const bool filesListed = !IsOnewayFolder(path.c_str());
  if (filesListed) {
    for (const auto& file : reply.subfiles()) {
      if (!IsUsableEntryName(file.name())) continue;
      child = ChildPath(path, WideName(file.name()));
      WIN32_FIND_DATAW data = FileEntryToFindData(file);
      if (report) report(&data);
      settle(child, false, file.file_id());
      PutFile(child, FileIds{file.file_id(), file.grp_id(), file.pdir_id()});
    }
  }
  for (const auto& [unlisted, entry] : before) {
    if (entry.isDirectory || filesListed) ForgetUnlessChanged(entry);
  }
  NoteListed(path);
  return 0;
}

void NoteListed(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  g_recentListings[path] = std::chrono::steady_clock::now();
}

bool ListedRecently(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_idCacheLock);
  auto found = g_recentListings.find(path);
  return found != g_recentListings.end() &&
         std::chrono::steady_clock::now() - found->second < kListingMemory;
}

int ListKnownDirectory(const std::wstring& path, DirIds ids, const ReportEntry& report) {
  int listed = ListIntoCaches(path, ids, report);
  // The directory under the path is another one now: once more with it.
  if (listed == kDirGone && RelearnStaleDirectory(path.c_str(), ids, &ids)) listed = ListIntoCaches(path, ids, report);
  return listed;
}

int ListParentAgain(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  ParentSplit split = SplitParent(path);
  DirIds parent;
  // The root lists only the fixed folders, which are never deleted: a climb
  // through stale parents ends below them.
  if (split.name.empty() || IsRootPath(split.parent.c_str())) return -1;
  if (!LookupDirIds(split.parent.c_str(), &parent)) return -1;
  return ListKnownDirectory(split.parent, parent, nullptr);
}

bool RelearnStaleDirectory(const wchar_t* path, DirIds stale, DirIds* ids) {
  MYBASE_REQUIRE_ARG(path);
  MYBASE_REQUIRE_ARG(ids);
  DirIds cached;
  if (LookupDirIds(path, &cached) && cached.dir_id == stale.dir_id) EraseDirectory(path);
  return ListParentAgain(path) == 0 && LookupDirIds(path, ids) && ids->dir_id != stale.dir_id;
}

bool RelearnStaleFile(const wchar_t* path, FileIds stale, FileIds* ids) {
  MYBASE_REQUIRE_ARG(path);
  MYBASE_REQUIRE_ARG(ids);
  FileIds cached;
  if (LookupFileIds(path, &cached) && cached.file_id == stale.file_id) EraseFile(path);
  ListParentAgain(path);
  return LookupFileIds(path, ids) && ids->file_id != stale.file_id;
}

void ResolvePath(const wchar_t* path) {
  MYBASE_REQUIRE_ARG(path);
  vs_connection_ready();
  UseCurrentIdSession();
  if (path[0] != L'\\' || IsKnownDirectory(path) || IsKnownFile(path)) return;

  // Climb to the nearest known directory, remembering the names on the way.
  std::vector<std::wstring> names;
  std::wstring ancestor = path;
  while (!IsKnownDirectory(ancestor.c_str())) {
    ParentSplit split = SplitParent(ancestor.c_str());
    if (split.name.empty()) return;  // a malformed path ("\a\\b", "\a\")
    names.push_back(split.name);
    ancestor = split.parent;
  }
  // Nothing below the root can be learnt by listing: it holds only the two
  // fixed folders, which are always known.
  if (IsRootPath(ancestor.c_str())) return;

  // Walk down: list each level, and go on while the next one is a directory.
  while (!names.empty()) {
    if (!ListedRecently(ancestor)) {
      DirIds ids;
      if (!LookupDirIds(ancestor.c_str(), &ids)) return;
      if (ListKnownDirectory(ancestor, ids, nullptr) != 0) return;
    }
    std::wstring next = ChildPath(ancestor, names.back());
    names.pop_back();
    if (!IsKnownDirectory(next.c_str())) return;
    ancestor = std::move(next);
  }
}
