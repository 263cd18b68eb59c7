// The local content store: the finish directory F, which holds every finished
// content once under its SHA-1 digest (F/3f/a2/9c/3fa29c... in lower-case
// hexadecimal), and the temporary directory T, which holds one file per drive
// path that is being written (T/lumenlumenlulala_sync_docs_a.txt for
// \sync\docs\a.txt). F and T are the settings' directories, without a
// trailing '/'; the drive creates neither of them.
//
// Threads: no lock. Paths are pure functions of the settings; moves into the
// store never replace a file, so two writers of the same content both end with
// the one content file. Two opens of one drive path share its temporary file;
// while another open still holds it, cleanup finishes a private copy instead
// (CopyToPrivateFile), so that a content file never changes after it was named.
#pragma once

#include <cstdint>
#include <string>

#include "mybase/sha1.h"
#include "platform/handle.h"

// "/3f/a2/9c/" and the 40 lower-case digits: the content file relative to F.
std::wstring ContentRelativePath(const uint8_t digest[kSha1DigestSize]);

// F followed by the relative path of the digest. False when the result would
// pass 259 characters.
bool ContentPath(const uint8_t digest[kSha1DigestSize], std::wstring* path);

// F followed by a relative path the server side already formed from a digest
// (either separator; the digits are taken in lower case). False when the
// result would pass 259 characters or the text is not such a path.
bool ContentPathFromHex(const std::wstring& relative, std::wstring* path);

// T, "/lumenlumenlulala" and the drive path with every backslash made an
// underscore. False when the result would pass 259 characters.
bool TempPath(const wchar_t* drivePath, std::wstring* path);

// Copies the whole file behind source (read from its start, whatever the file
// pointer) into a new private file of T, hashing exactly the bytes copied.
// Private files are named T/lumenlumenlulala.open<n>, which no drive path's
// temporary file can be (those continue with '_'). 0 with *privatePath, *size
// and *digest; -206 the name would pass 259 characters; -6 no private file
// could be made; -1450 a read or write failed (the private file is removed).
int CopyToPrivateFile(HANDLE source, std::wstring* privatePath, int64_t* size,
                      uint8_t digest[kSha1DigestSize]);

// Size and SHA-1 digest of the whole file behind handle (rewound first).
// 0; -1 the file pointer could not be moved; -1450 hashing or the size failed.
int l_GetFileSizeAHash(HANDLE handle, int64_t* size, uint8_t digest[kSha1DigestSize]);

// Creates the digest directories below F, then moves the temporary file to
// contentPath without replacing anything. 0 when the content is in the store
// (*placed tells whether this call put it there: false when the same content
// was already stored and the temporary file was dropped); -3 when a digest
// directory could not be made (the temporary file stays); another negated
// Windows error when the move failed (the temporary file has been deleted).
int MoveIntoFinish(const std::wstring& tempPath, const std::wstring& contentPath, bool* placed);

// Creates the digest directories of contentPath below F. False on failure.
bool MakeDigestDirectories(const std::wstring& contentPath);
