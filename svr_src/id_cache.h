// The two id caches: drive path -> identifiers of a directory (DirIdCache) and
// of a file (FileIdCache). Keys compare without regard to the case of the
// ASCII letters, so "\sync\Docs" finds "\sync\docs". The fixed places (the
// root, "\sync", "\oneway") are answered before the caches and never stored.
//
// Listings fill the caches; operations that create, register, rename, move or
// delete entries keep them current. Entries are never dropped for age.
//
// Sessions: each entry carries the session it was put in. A new session
// starts when the connection to the server is opened again
// (StartIdCacheSession as the reconnect listener), since the server reached
// may hold a restored copy of the store that gave the old identifiers to
// others. A thread sees the entries of the session it last resolved a path in
// (ResolvePath calls UseCurrentIdSession) and of later ones: an operation
// that resolves after the reconnect learns its paths again from listings,
// while one that was under way keeps the entries it resolved, instead of
// finding its paths gone. Entries of older sessions stay until a listing of
// their directory settles them.
//
// Threads: every function here takes the one cache lock, so any number of
// Dokan worker threads may call them at once. A compound change (re-keying an
// entry) is one call and so one locked step.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/requests.h"

// Orders keys by their characters after folding A..Z to a..z.
struct CaselessLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// The identifiers of an entry and the session they were put in.
template <typename Ids>
struct SessionIds {
  Ids ids;
  uint64_t session = 0;
};
using DirIdCache = std::map<std::wstring, SessionIds<DirIds>, CaselessLess>;
using FileIdCache = std::map<std::wstring, SessionIds<FileIds>, CaselessLess>;

// The identifiers of the fixed places. The root's pair never reaches the server.
constexpr DirIds kRootDirIds{-1, -1};
constexpr DirIds kStoreRootDirIds{0, 0};

// True for the root, "\sync", "\oneway" (any case) or a cached directory.
// Here and below, a cached entry is one the calling thread sees (Sessions).
bool IsKnownDirectory(const wchar_t* path);
bool IsKnownFile(const wchar_t* path);

// The fixed pair for the root and the two top-level folders, else the cached
// entry; false when the path is none of these.
bool LookupDirIds(const wchar_t* path, DirIds* ids);
bool LookupFileIds(const wchar_t* path, FileIds* ids);
// The file's ids only when they were put in the current session (learnt from
// the server reached now), and that session's number.
bool LookupCurrentFileIds(const wchar_t* path, FileIds* ids, uint64_t* session);

// How a path is spelled against the store's own spelling of its names: the
// top-level folders as the root lists them ("sync", "oneway", "history"),
// every other name as the id caches hold it (the name a listing showed, or
// the one the drive created or renamed to). A name the caches do not hold
// has no spelling to differ from.
enum class Spelling {
  kAsStored,
  kNameOtherwise,    // the last name is an existing entry spelled otherwise
  kParentOtherwise,  // a directory on the way is spelled otherwise
};
Spelling SpellingOf(const wchar_t* path);

// What a drive that matches names as spelled (DOKAN_OPTION_CASE_SENSITIVE in
// g_dokanOptions, as the mounted drive does) answers a path: 0 when it is
// spelled as stored, -3 (path not found) when a directory on the way is
// spelled otherwise, nameOtherwise when the last name is. Always 0 in a drive
// that matches names without regard to case.
int RefusedSpelling(const wchar_t* path, int nameOtherwise);

// Insert, or overwrite the entry whose key is caselessly equal.
void PutDirectory(const std::wstring& path, const DirIds& ids);
void PutFile(const std::wstring& path, const FileIds& ids);

// An entry the caches hold directly below a directory, as it was when taken.
struct CachedChild {
  std::wstring path;
  bool isDirectory = false;
  int64_t id = 0;  // dir_id or file_id
};
// The entries the caches hold directly below directory (not deeper), of
// every session: a listing settles them all.
std::vector<CachedChild> CachedChildren(const std::wstring& directory);
// Forgets the entry (a directory with everything below it) unless the caches
// have put other ids under its path since it was taken.
void ForgetUnlessChanged(const CachedChild& child);

// Remove the entry if present; true when one was removed. Erasing a
// directory also forgets every entry below it and its listing times.
bool EraseDirectory(const std::wstring& path);
bool EraseFile(const std::wstring& path);

// Erase oldPath and put newPath with ids, as one step. For a directory,
// the entries below both paths and their listing times are forgotten (they
// are listed afresh when needed).
void RekeyDirectory(const std::wstring& oldPath, const std::wstring& newPath, const DirIds& ids);
void RekeyFile(const std::wstring& oldPath, const std::wstring& newPath, const FileIds& ids);

// Starts a new session (the drive's reconnect listener): the calling
// thread's next ResolvePath and every later one take no entry of an earlier
// session as known. The listing memory (listing.h) and the history folder's
// listings (history.h) are emptied, so they are asked for again.
void StartIdCacheSession();

// Makes the calling thread see the entries of the current session only (and
// later ones): ResolvePath's first step, after the connection is ready.
void UseCurrentIdSession();

// The current session's number.
uint64_t CurrentIdSession();

// Empties both caches, the listing memory and the history folder's listings
// at once: tests starting a drive against a new server in the same process.
void ClearIdCaches();
