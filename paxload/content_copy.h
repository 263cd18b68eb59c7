// Placing a file's content in the finish directory: the content path of a
// digest, and the copy that never replaces a content file already there.
// Content files are named by the digest in lower-case hexadecimal, three
// two-digit directory levels below the finish directory, as the drive names
// them. Reentrant; two uploaders placing the same content at once both end
// with the one complete content file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "mybase/sha1.h"

// The content path below the finish directory: "/xx/yy/zz/" and 40 digits.
constexpr size_t kContentPathTailLength = 50;
// The longest finish directory whose content paths fit in a path (4,095
// characters, as Linux limits paths).
constexpr size_t kMaxFinishDirectoryLength = 4095 - kContentPathTailLength;

// What identifies a local file's state when it was listed; a file whose stamp
// has changed since is no longer the file that was hashed.
struct LocalFileStamp {
  dev_t device;
  ino_t inode;
  int64_t size;
  timespec changeTime;
};

struct stat;
LocalFileStamp StampFromStat(const struct stat& st);
bool SameFileState(const LocalFileStamp& a, const LocalFileStamp& b);

// The content path of a digest below finishDirectory. False when the
// finish directory is longer than kMaxFinishDirectoryLength.
bool l_ContentPath(const wchar_t* finishDirectory, const uint8_t digest[kSha1DigestSize],
                   std::wstring* contentPath);

// Puts the content of `source` at `contentPath` (finishLength is the length of
// the finish directory it starts with). Creates the three digest directories
// below the finish directory, never the finish directory itself. The bytes go
// to a private file first and take the content name only when complete, so a
// content file is never seen half written; an existing content file is kept.
// `expected` is the source's stamp when it was hashed: a source that no longer
// matches it is not copied. True when the content is in place; *created tells
// whether this call created the content file. Failures are traced.
bool l_Copy2Finish(const wchar_t* source, const wchar_t* contentPath, size_t finishLength,
                   const LocalFileStamp& expected, bool* created);

// The same for content already read whole into memory (`source` names it in
// trace lines): the bytes are written to the private file, which then takes
// the content name unless a content file is there already.
bool l_PlaceContent(const char* bytes, size_t size, const wchar_t* source, const wchar_t* contentPath,
                    size_t finishLength, bool* created);
