// The bytes of an open file (open_file.h): reading, writing and cutting them,
// and committing them as a new version.
//
// Reads come from temp once there is one, else from the latest version's
// content file. The first write or truncate makes temp: empty for a file
// that starts empty, else a copy of base. Writes that arrive in order are
// hashed as they come, so that committing a file written front to back reads
// nothing back.
//
// A commit hashes temp, places it in the finish directory under its digest
// (content_store.h) and registers it under the record's path as it is now.
// From then on temp belongs to the store and is never written again: the next
// write starts a new temp from its bytes (copy on write). A commit of an
// unlinked record registers nothing.
//
// Threads: every function here takes the record's own lock, except those
// marked "Locked", whose caller holds it.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "svr_src/open_file.h"

// Reads up to toRead bytes at offset into buffer. 0 with *bytesRead (0 at or
// past the end); -2 the file has no version any more; -1 the request for it
// failed; another negated Windows error of the local file.
int ReadOpenFile(OpenFile& file, void* buffer, DWORD toRead, int64_t offset, DWORD* bytesRead);

// Writes toWrite bytes at offset, or at the current end when toEnd. 0 with
// *bytesWritten; a negated Windows error otherwise (the bytes before it stay).
int WriteOpenFile(OpenFile& file, const void* buffer, DWORD toWrite, int64_t offset, bool toEnd,
                  DWORD* bytesWritten);

// Sets the file's size (cuts, or extends with zeros).
int TruncateOpenFile(OpenFile& file, int64_t length);

// Marks a record made by an open that created or truncated the file: it has
// no stored bytes to start from.
void StartOpenFileEmpty(OpenFile& file);

// A flush (the close of a descriptor): commits now when the record holds
// unsaved writes. A flush after which another copy of the open's descriptor
// still writes (not lastWriter: a child closing its inherited copy while
// the opener holds the file, or the opener closing one copy of a descriptor
// it goes on writing through) that comes less than kCommitWindow after the
// last commit is put off to the end of the window (or the last close,
// whichever comes first). 0, or the failed commit's result (the writes stay
// unsaved).
int FlushOpenFile(const OpenFilePtr& file, bool lastWriter);

// An fsync of one of the record's descriptors: commits now, never put off,
// when the record holds unsaved writes, so that when it returns the bytes are
// stored as a version (their content on the disk, the version registered) and
// outlive the drive. 0, or the failed commit's result (the writes stay
// unsaved; a later commit, at the latest the last close, stores them).
int CommitOpenFileNow(const OpenFilePtr& file);

// The last open of the record ended: a due commit is made (not for an
// unlinked record), and temp is closed and, while still private, removed;
// when that commit failed, temp is kept (and named in the debug log) so that
// the unsaved bytes are not lost. A commit that failed in a way that may pass
// (CommitOpenFileLocked's mayPass) does not end the record: the drive holds
// it open and commits it again later (late_commits.h). The commit's result.
int CloseOpenFile(const OpenFilePtr& file);

// One more commit of a record the drive holds: when it is stored, loses its
// name, or is refused for a reason that stands, the hold ends (and with it
// the record, as at its last close). True while the record stays held.
bool CommitHeldOpenFile(const OpenFilePtr& file);

// Commits now when the record holds unsaved writes. Caller holds file.lock.
// *mayPass, when given, tells whether a failure may pass, so that a later
// commit may succeed: the server could not take the version then
// (kRegisterLater), or the finish directory could not take its content
// (full, or failing for a while, as a network file system may).
int CommitOpenFileLocked(OpenFile& file, bool* mayPass = nullptr);

// Registers a version (size, digest, optional modification time) under the
// record's path as it is now, holding renames off meanwhile. The
// registration's result, or kOpenFileUnlinked (nothing sent) when the record
// has lost its name. Caller holds file.lock.
constexpr int kOpenFileUnlinked = 1;
int RegisterAtOpenFilePathLocked(OpenFile& file, int64_t size, const uint8_t digest[kSha1DigestSize],
                                 const double* modifyTime);

// The stored version this record's reads come from, when its bytes are
// exactly one (no unsaved writes, not unlinked): its digest and size. False
// otherwise. Caller holds file.lock.
bool StoredVersionOfLocked(OpenFile& file, uint8_t digest[kSha1DigestSize], int64_t* size);

// Sets the file's modification time (seconds since 1970 UTC). With unsaved
// writes it goes with the version they become at the next commit (a later
// write drops it); else it is registered now with the stored version's bytes
// (the server then changes only the time). An unlinked record keeps nothing.
// 0, or what the registration gave.
int SetOpenFileTime(OpenFile& file, double seconds);

// Makes sure the record can still read its own bytes after its name goes
// (base opened when nothing else holds them).
void KeepOpenFileBytes(OpenFile& file);

// What GetFileInformation reports for an open file whose bytes are local
// (temp exists, or the file was unlinked): size, times and link count (0 once
// unlinked). False when the answer belongs to the server (nothing local, or
// the record busy with a long commit: the server's answer then stands, with
// the size OpenFileListedSize gives).
bool OpenFileInformation(OpenFile& file, BY_HANDLE_FILE_INFORMATION* information, int* result);

// The size a listing or a lookup shows for an open file that has had bytes
// of its own (the server's answer may predate the file's last commit), or
// whose opens read the version they started from (another client may have
// registered another since): the kernel takes that size for the file's own,
// reads no further, and faults a mapping past it. False when the server's
// size stands.
bool OpenFileListedSize(OpenFile& file, int64_t* size);

// Sets the record's size (its bytes of its own), under its lock.
void SetOpenFileSizeLocked(OpenFile& file, int64_t size);

// At the end of the mount: every record still in the table (the kernel drops
// releases it had not delivered when the mount goes, and the drive's own
// holds) is finished as its last close would have finished it: due commits
// are made and temporary files removed (kept when their commit failed).
void FinishOpenFiles();
