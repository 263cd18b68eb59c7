// Directory listings: turning the server's directory and file records into
// find data, the visibility rule of subdirectories, and the one routine that
// lists a directory from the server into the id caches (used by SyncFindFiles
// and by path resolution).
//
// Threads: reentrant; the caches take their own lock.
#pragma once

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

// "sync" or "oneway" as the root lists them: directory and system, dated with
// the reference time.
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
// empty, not "." or "..", without a backslash, a slash or a zero character.
// Other names would name a different path and are left out of listings.
bool IsUsableEntryName(const std::string& utf8Name);

// Called once per listed entry.
using ReportEntry = std::function<void(WIN32_FIND_DATAW* entry)>;

// Lists directory `path` (not the root) whose ids are `ids`: each shown
// subdirectory and, unless path is "\oneway", each file is reported (when
// report is set) and put into the id caches under its child path. Entries
// whose child path would pass 259 characters are left out. Records the
// listing's time for path resolution. 0, or -1 when the request failed.
int ListIntoCaches(const std::wstring& path, const DirIds& ids, const ReportEntry& report);
