// The local content store: the finish directory F, which holds every finished
// content once under its SHA-1 digest (F/3f/a2/9c/3fa29c... in lower-case
// hexadecimal), and the drive's private directory inside the temporary
// directory T, where the open files' temporary files live. F and T are the
// settings' directories, without a trailing '/'; the drive creates neither of
// them, only its private directory (mode 0700, a unique name) inside T.
//
// The drive never changes, replaces or removes a file of F: content is only
// ever added, by moving a temporary file the drive made itself under a digest
// name that is free (content lifetime belongs to the server). No call here
// follows a symbolic link in T or F.
//
// Threads: any worker thread; the private directory is made once under its
// lock, everything else works on names no other thread uses.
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

// Makes a new temporary file in the drive's private directory (made first
// when needed), readable and writable by the drive's user alone, created
// exclusively under a name no other file has: the record's number, a dash
// and a readable label (the file's name, shortened). 0 with *handle (open for
// reading and writing) and *path; otherwise the negated error that stopped
// it (-6 when none is known).
int CreatePrivateTempFile(uint64_t number, const std::wstring& label, HANDLE* handle,
                          std::wstring* path);

// The private directory, made when there is none yet (or when the settings'
// temporary directory changed, or when it is `gone`: found removed). False
// when it cannot be made.
bool EnsurePrivateDirectory(std::wstring* directory, const std::wstring& gone = std::wstring());

// Removes the private directory when it is empty (at the end of a mount).
void RemovePrivateDirectory();

// Size and SHA-1 digest of the whole file behind handle (rewound first).
// 0; -1 the file pointer could not be moved; -1450 hashing or the size failed.
int l_GetFileSizeAHash(HANDLE handle, int64_t* size, uint8_t digest[kSha1DigestSize]);

// Puts the bytes of the temporary file tempPath (open as temp) into the store
// under contentPath: the digest directories are made, the file is made
// read-only for all and moved there without replacing anything, its bytes
// and its name on the device before this returns. 0 when the
// content is in the store, with *moved telling whether the temporary file
// itself went there (false when the same content was already stored: the
// temporary file then stays, still the caller's, and the stored copy's status
// change time is renewed so that the server's sweep of unused old content
// spares it for the registration to come). A stored copy whose size is not
// the temporary file's is damaged: the temporary file replaces it (*moved
// true). DigestDirectoriesFailure() when a digest directory could not be
// made; another negated Windows error when the move failed. A move that
// failed only in flushing the content name's directory, after the file took
// that name, fails with *moved true: the file is the store's then, and the
// flush is still owed before it is registered (FlushDigestDirectory).
// Nothing is ever deleted but a damaged copy.
int PlaceContent(HANDLE temp, const std::wstring& tempPath, const std::wstring& contentPath,
                 bool* moved);

// Puts the temporary file under contentPath as PlaceContent does, but in
// place of whatever holds that name: for when the server found no content
// file there although PlaceContent found the name taken (the content sweep
// took an unused stored copy just then, or the name holds no regular file).
// The temporary file hashes to the name, so no reader of that name can get
// other bytes from it. 0 when moved; a negated error, and *moved, as for
// PlaceContent.
int ReplaceContent(HANDLE temp, const std::wstring& tempPath, const std::wstring& contentPath, bool* moved);

// Opens a stored content file for reading (never through a link) and renews
// its status change time, so that the server's sweep of unused old content
// spares it for a registration about to name it (best effort: another user's
// file keeps its time). The handle, or null when there is no such file.
HANDLE OpenStoredContent(const std::wstring& contentPath);

// Opens a version's content file for reading (never through a link) when it
// holds exactly the version's size bytes. 0 with *content;
// -ERROR_FILE_CORRUPT when it is gone or its size differs: the file is
// damaged (cut short on its way to the device, removed or changed since) and
// is not to be read as the version; the error's code for any other failure.
int OpenVersionContent(const std::wstring& contentPath, int64_t size, HANDLE* content);

// The digest a content path names (its last 40 hexadecimal digits). False
// when the path does not end in a digest.
bool DigestOfContentPath(const std::wstring& contentPath, uint8_t digest[kSha1DigestSize]);

// Creates the digest directories of contentPath below F, those it made
// written through to the device. False on failure.
bool MakeDigestDirectories(const std::wstring& contentPath);

// What a caller answers when MakeDigestDirectories failed: the disk-full
// error when the file system is full (ENOSPC for programs), -3 (path not
// found) when the finish directory is missing, else -1, the drive's general
// failure (EIO: a read-only or failing file system, a file in the way).
int DigestDirectoriesFailure();

// Writes through to the device the last digest directory of contentPath, so
// that a content name just made in it survives a power loss. False on failure.
bool FlushDigestDirectory(const std::wstring& contentPath);
