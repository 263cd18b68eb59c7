// Windows file records (FILETIME, attributes, split sizes) as POSIX stat
// fields, and back. Stateless and reentrant.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>

#include "platform/dokan/dokan.h"

// A FILETIME as a time since 1970 (times before 1970 come out negative).
timespec TimespecFromFileTime(const FILETIME& time);
// A time since 1970 as a FILETIME; times before 1601 give zero.
FILETIME FileTimeFromTimespec(const timespec& time);

// What a stat record needs from a file record.
struct FileRecordFields {
  DWORD attributes;
  DWORD sizeHigh;
  DWORD sizeLow;
  FILETIME lastAccess;
  FILETIME lastWrite;
  DWORD links;  // names of a file: 1, or 0 for an open file whose name was removed
};

FileRecordFields FieldsOf(const WIN32_FIND_DATAW& data);
FileRecordFields FieldsOf(const BY_HANDLE_FILE_INFORMATION& info);

// Fills *st: a directory (attribute 16) or a regular file, read-only
// attribute without write bits, owned by uid and gid; ctime is the write time.
void StatFromFields(const FileRecordFields& fields, uid_t uid, gid_t gid, struct stat* st);

// The attributes for a mode given to chmod: read-only when no write bit is set.
DWORD AttributesFromMode(mode_t mode, bool isDirectory);
