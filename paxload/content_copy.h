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
#include <vector>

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

// Why a file's content could not be placed or named: an errno value, or
// kChangedWhileRead when the file was no longer the one listed and hashed.
constexpr int kChangedWhileRead = -1;

// The reason an error of the calls below gives, as a user reads it.
std::string l_FailureText(int error);

// Writes the content of `source` for `contentPath` (finishLength is the
// length of the finish directory it starts with). Creates the three digest
// directories below the finish directory, never the finish directory itself.
// The bytes go to a private file beside the content name, *privatePath,
// which takes that name only through l_NameContents: a content file is never
// seen half written, nor named before its bytes are on the device. An
// existing content file is kept: *privatePath is then empty. `expected` is
// the source's stamp when it was hashed and `digest` the digest it gave (the
// one contentPath names): a source that no longer matches the stamp is not
// copied, and a copy whose bytes do not hash to `digest` (the source was
// written to without a change of its stamp, as through a shared mapping) is
// removed, kChangedWhileRead. 0 when the content is in place or written
// privately, else the error (traced).
int l_Copy2Finish(const wchar_t* source, const wchar_t* contentPath, size_t finishLength,
                  const LocalFileStamp& expected, const uint8_t digest[kSha1DigestSize], std::string* privatePath);

// The same for content already read whole into memory (`source` names it in
// trace lines).
int l_PlaceContent(const char* bytes, size_t size, const wchar_t* source, const wchar_t* contentPath,
                   size_t finishLength, std::string* privatePath);

// Writes the private copy as l_Copy2Finish does, even when something holds
// the content name already: for a file the server found no content file for
// (the content sweep removed an unused stored copy after this run found it
// in place, or the name holds no regular file). Its PrivateContent is then
// to replace what holds the name. The copy is checked against `digest` as
// there: the file is read again, and may hold other bytes by now.
int l_CopyAgain2Finish(const wchar_t* source, const wchar_t* contentPath, size_t finishLength,
                       const LocalFileStamp& expected, const uint8_t digest[kSha1DigestSize],
                       std::string* privatePath);

// A private copy written by the calls above, waiting for its content name.
struct PrivateContent {
  std::string privatePath;
  std::wstring contentPath;
  // It takes the content name in place of whatever holds it (a copy made by
  // l_CopyAgain2Finish); otherwise it never replaces a content file but a
  // damaged one.
  bool replace = false;
  bool named = false;  // set by l_NameContents: the content file is in place
  int error = 0;       // set by l_NameContents when it is not
};

// Gives private copies their content names, so that a power loss never
// leaves a content name without its bytes, nor a registration sent after
// this without its content: everything written on the finish directory's
// file system is flushed to the device, each copy then takes its content
// name unless one is there already (the copy is removed: the bytes are the
// same; a copy to `replace` takes the name all the same), and the names are
// flushed in turn. `named` tells, for each copy,
// whether its content file is in place and on the device; a copy that could
// not be named is removed and gets its `error` (traced). One flush pair
// serves all the copies.
void l_NameContents(const wchar_t* finishDirectory, std::vector<PrivateContent>* contents);
