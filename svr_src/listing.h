// Directory listings and path resolution, the two ways the id caches learn
// paths from the server: turning the server's directory and file records into
// find data, the visibility rule of subdirectories, the one routine that lists
// a directory into the id caches (used by SyncFindFiles), and ResolvePath,
// which lists the missing ancestors of a path.
//
// The id caches learn paths only from listings, so a path whose parent
// directory was never listed (a file opened by its full path right after
// mounting) is unknown until ResolvePath lists it, from the nearest known
// directory down. A directory listed a moment ago is not listed again, so
// that names that do not exist (looked up again and again by shells and
// editors) cost no request.
//
// Threads: reentrant; the caches and the listing memory share the id caches'
// lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/dokan/dokan.h"
#include "protocol/requests.h"

// Seconds since 1970 (a double, truncated toward zero) as a FILETIME.
FILETIME ServerTimeToFileTime(double seconds);

// Directory: attributes 16 (plus 4 for "UploadOnly" and "Public", any case),
// the three times from `time`, size 0, the name. File: attributes 128, the
// times, the 64-bit size split in two halves, the name.
WIN32_FIND_DATAW DirEntryToFindData(const comm_web2vs::DirStruct& dir);
WIN32_FIND_DATAW FileEntryToFindData(const comm_web2vs::FileStruct& file);

// "sync", "oneway" or "history" as the root lists them: directory and
// system, dated with the reference time.
WIN32_FIND_DATAW TopFolderFindData(const wchar_t* name);

// Which subdirectories a listing of a directory shows: those with grp_root 0
// and (special_type & mask) == expected.
struct VisibilityRule {
  int32_t mask;
  int32_t expected;
};
VisibilityRule VisibilityRuleFor(const wchar_t* path);
bool IsShownSubdirectory(const comm_web2vs::DirStruct& dir, const VisibilityRule& rule);

// A name from the server that the drive can show as one path component: not
// empty, not "." or "..", at most 255 bytes, without a backslash, a slash or
// a zero character. Other names would name a different path (or be cut short
// into one) and are left out of listings.
bool IsUsableEntryName(const std::string& utf8Name);

// The attributes, times and size of a listed entry as GetFileInformation
// reports them.
void CopyFindData(const WIN32_FIND_DATAW& from, BY_HANDLE_FILE_INFORMATION* to);

// Called once per listed entry.
using ReportEntry = std::function<void(WIN32_FIND_DATAW* entry)>;

// Lists directory `path` (not the root) whose ids are `ids`: each shown
// subdirectory and, unless path is "\oneway", each file is reported (when
// report is set) and put into the id caches under its child path. Records
// the listing's time for path resolution. 0; -1 when the request failed;
// kDirGone when the server says the directory is deleted (nothing is
// reported or cached then).
int ListIntoCaches(const std::wstring& path, const DirIds& ids, const ReportEntry& report);

// How long a listing counts as current for resolution.
constexpr std::chrono::milliseconds kListingMemory{2000};

// Records that path has just been listed from the server.
void NoteListed(const std::wstring& path);

// True when path was listed within kListingMemory.
bool ListedRecently(const std::wstring& path);

// ListIntoCaches of a directory the caches know as path; when the server
// says that one is deleted, it is learnt again (RelearnStaleDirectory) and
// the new one under the path is listed. Results as ListIntoCaches.
int ListKnownDirectory(const std::wstring& path, DirIds ids, const ReportEntry& report);

// Lists the parent of path again now, whatever the listing memory says (a
// parent that is deleted in turn is learnt again first): after the server
// refused a name this drive's listing did not show (another client made it
// meanwhile), the caches learn what holds it. Results as ListIntoCaches; -1
// when path has no parent that can be listed.
int ListParentAgain(const wchar_t* path);

// After the server said that the directory the caches hold under path is
// deleted (another client removed it, and may have made another under the
// name): the directory and everything below it is forgotten and its parent
// listed again (ListParentAgain). True
// when path names a directory again, with ids other than stale, which *ids
// then holds (ids may be the caller's own copy of stale).
bool RelearnStaleDirectory(const wchar_t* path, DirIds stale, DirIds* ids);

// After the server said that the file the caches hold under path is deleted
// or lies elsewhere (another client deleted, replaced or moved it): the entry
// is forgotten and the parent listed again. True when path names a file
// again, with ids other than stale, which *ids then holds (ids may be the
// caller's own copy of stale).
bool RelearnStaleFile(const wchar_t* path, FileIds stale, FileIds* ids);

// Makes path known when the server has it and the drive can reach it by
// listing its ancestors. Does nothing for a known path. Failures simply leave
// the path unknown; the caller answers "not found". Every operation that
// looks up identifiers calls it first, so it first opens a broken connection
// again (vs_connection_ready): that starts a new session of the id caches
// (the reconnect listener), since the server reached again may serve a
// restored copy of the store that gave their identifiers to other entries.
// The calling thread then sees the current session's entries only
// (UseCurrentIdSession), so the operation uses identifiers learned from the
// server its requests go to.
void ResolvePath(const wchar_t* path);
