// Open-file records: one record per file that has at least one open on the
// drive, shared by every open of it, as the kernel shares one inode between
// all descriptors of a file. The record owns the file's bytes while it is
// open: the latest version it started from (base), its one private temporary
// file (temp), whether it holds writes not yet registered (dirty), and the
// coalescing state of commits that come in a burst.
//
// A record is found by the file, never by its path text: the table's path
// index maps the current path of each linked record to it, a rename of the
// file or of any directory above it re-keys the index, and an unlink takes the
// record out of the index (its opens keep it; a new file of the same name gets
// a record of its own).
//
// Who may touch what:
//   path, unlinked, opens, directory: the table's lock (g_openFilesLock);
//     read them with OpenFilePath / IsOpenFileUnlinked / OpenFileDirectory.
//   everything else: the record's own lock, held exclusively by every write,
//     truncate and commit of the file and shared by reads, so that the
//     kernel's read-ahead requests of one file are served side by side
//     (open_file_io.h).
// Lock order: a record's lock, then g_namespaceLock (shared, by a commit),
// then g_openFilesLock. Namespace changes take g_namespaceLock exclusively and
// never a record's lock while they hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mybase/sha1.h"
#include "platform/handle.h"
#include "svr_src/id_cache.h"

struct OpenFile : std::enable_shared_from_this<OpenFile> {
  uint64_t number = 0;  // the drive's own id of the record

  // ---- Guarded by g_openFilesLock ----
  std::wstring path;      // where the file is now
  bool unlinked = false;  // its name was removed (or replaced) while open
  int opens = 0;          // opens of the drive that refer to the record
  // The ids of the directory the file was last known in, and the id caches'
  // session they were learnt in (id_cache.h), with the file's own id there.
  std::optional<SessionIds<DirIds>> directory;
  int64_t idInDirectory = 0;

  // ---- Guarded by lock ----
  std::shared_mutex lock;
  // The file has no stored content to start from: it was created or
  // truncated by an open of this record.
  bool startsEmpty = false;
  HANDLE base = nullptr;  // the latest version's content file, read only
  uint8_t baseDigest[kSha1DigestSize] = {};  // base's digest (its content name)
  bool baseDigestKnown = false;
  // The digest of the latest version the record knows the store holds for
  // the file: the one it registered last, the empty one its create made, or
  // the one its opens started from.
  uint8_t storedDigest[kSha1DigestSize] = {};
  bool storedDigestKnown = false;
  // The bytes as they are now, once a write or truncate needed them. After a
  // commit moved it into the finish directory it is the store's (tempInStore)
  // and is never written again: the next write starts a new temp from it.
  HANDLE temp = nullptr;
  std::wstring tempPath;  // temp's name in the private directory while it is ours
  bool tempInStore = false;
  // temp took its content name, but the flush of that name's directory
  // failed: done again before the version is registered.
  bool nameUnflushed = false;
  int64_t size = 0;       // temp's size while temp exists, and after its commit
  bool sizeKnown = false; // the record has had bytes of its own (size is theirs)
  // size once known, else -1: set with it (SetOpenFileSizeLocked) and read
  // without the lock, so that a listing or a stat never waits for a long
  // commit (the hash of a big file, a registration waiting for the server).
  std::atomic<int64_t> knownSize{-1};
  bool dirty = false;     // bytes changed since the last registered version
  // Digest of temp's first `hashed` bytes, kept while no write changes bytes
  // below `hashed`; the background hasher (background_hasher.h) moves it on
  // behind writes that arrive in order, so a commit of a file written front to
  // back reads little or nothing back.
  Sha1Context hash{};
  int64_t hashed = 0;
  bool hashValid = false;
  // Changed whenever bytes at or past `hashed` may have changed, or temp was
  // replaced: a background pass that began before it is thrown away.
  uint64_t hashGeneration = 0;
  bool hashing = false;          // a background pass is reading temp
  bool hashQueued = false;       // the record waits for the background hasher
  std::condition_variable_any hashingEnded;  // waited on with lock held
  // A modification time set while the record held unsaved writes: it goes
  // with the version those writes become. A later write or cut drops it (the
  // file changed after the time was set).
  bool modifyTimeSet = false;
  double modifyTime = 0;  // seconds since 1970 UTC
  // The whole second of the record's last write or cut, or the time its last
  // commit registered: the modification time the open file shows, and the one
  // a commit registers with its bytes when no program set another. The store
  // keeps whole seconds, so the time a program sees does not change when the
  // file is closed and its stored version is shown instead.
  std::optional<double> writtenTime;
  // Coalescing: the last commit's time, and a flush that was put off.
  std::chrono::steady_clock::time_point lastCommit{};
  bool pending = false;
  // The drive holds the record open itself (one of `opens` is the hold): its
  // last close could not commit because the server could not take the
  // version then, and the commit is made again later (late_commits.h).
  bool held = false;
};

using OpenFilePtr = std::shared_ptr<OpenFile>;

// The linked record of path (any case of A..Z), made when there is none, with
// one more open. A new record starts from the latest version of the file.
OpenFilePtr AcquireOpenFile(const std::wstring& path);

// One open fewer. True when that was the last: the record has left the table
// and the caller finishes it (CloseOpenFile).
bool ReleaseOpenFile(const OpenFilePtr& file);

// Takes the record out of the table whatever its opens (the mount ended).
void ForgetOpenFile(const OpenFilePtr& file);

// The linked record of path, or null.
OpenFilePtr FindOpenFile(const std::wstring& path);

std::wstring OpenFilePath(const OpenFile& file);
int OpenFileOpens(const OpenFile& file);
bool IsOpenFileUnlinked(const OpenFile& file);

// The record of path (if any) loses its name: unlinked, out of the index.
void UnlinkOpenFile(const std::wstring& path);

// After a rename of from to to: records at or below from now live at the
// same place below to. The caller has unlinked whatever to replaced. A record
// at from itself forgets its directory (it may be another one now).
void MoveOpenFiles(const std::wstring& from, const std::wstring& to);

// Remembers the directory the file at path is in, as the id caches learnt it
// in their current session, unless the record has moved meanwhile: a
// registration whose path's directory another client moved away goes there
// (RegisterVersion).
void NoteOpenFileDirectory(OpenFile& file, const std::wstring& path);

// The remembered directory when it was learnt in the id caches' current
// session (a server reached again may hold a restored store).
bool OpenFileDirectory(const OpenFile& file, DirIds* ids);

// The remembered directory when it was learnt in an earlier session, with
// the file's id in it and its name now, for the caller to confirm with the
// server; then ConfirmOpenFileDirectory makes it count as learnt now.
bool EarlierOpenFileDirectory(const OpenFile& file, DirIds* ids, int64_t* fileId, std::wstring* name);
void ConfirmOpenFileDirectory(OpenFile& file, const DirIds& ids);

// How many records the table holds (linked or not): 0 when no file is open.
size_t OpenFileCount();

// The linked records of the files directly inside directory.
std::vector<OpenFilePtr> OpenFilesIn(const std::wstring& directory);
