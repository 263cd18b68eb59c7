// Every piece of process-wide state of the drive program, in one place.
//
// Written during start-up on the main thread, then only read:
//   g_settings, g_dokanOptions, g_dokanOperations, g_referenceTime.
// Shared by the Dokan worker threads, each behind its own guard:
//   the id caches, their session and the listing memory: g_idCacheLock
//   (id_cache.h and listing.h are the only modules that touch them);
//   g_threadTag: an atomic written by the call trace (trace.h);
//   the open-file records: g_openFilesLock and each record's own lock
//   (open_file.h); g_namespaceLock orders commits against renames;
//   the private directory: g_privateDirectoryLock (content_store.h);
//   g_privateTempNumber: an atomic (content_store.h);
//   the history folder's listings: g_historyLock (history.h).
// Per thread: t_seenIdSession, the oldest id-cache session the thread's
//   operation sees (id_cache.h).
// The session token and the server connection belong to the protocol client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/dokan/dokan.h"
#include "svr_src/history_names.h"
#include "svr_src/history_records.h"
#include "svr_src/id_cache.h"
#include "svr_src/settings.h"

extern Settings g_settings;
extern DOKAN_OPTIONS g_dokanOptions;
extern DOKAN_OPERATIONS g_dokanOperations;

// Creation, access and write time of the two synthesized top-level folders:
// 2012-01-01 00:00:00 UTC, computed once at start-up.
extern FILETIME g_referenceTime;

extern std::mutex g_idCacheLock;
extern DirIdCache g_dirIdCache;
extern FileIdCache g_fileIdCache;
extern uint64_t g_idCacheSession;
extern thread_local uint64_t t_seenIdSession;

// When each directory was last listed from the server (steady clock), so that
// path resolution does not list the same directory again and again.
using ListingTimes = std::map<std::wstring, std::chrono::steady_clock::time_point, CaselessLess>;
extern ListingTimes g_recentListings;

// The call trace's thread tag: the identifier of the thread that last began
// an open, modulo 100.
extern std::atomic<int> g_threadTag;

// The open-file records (open_file.h): the records of files that are open,
// by number, and the path index of those still linked, under one lock.
struct OpenFile;
extern std::mutex g_openFilesLock;
extern std::map<uint64_t, std::shared_ptr<OpenFile>> g_openFiles;
extern std::map<std::wstring, std::shared_ptr<OpenFile>, CaselessLess> g_openFilePaths;
extern uint64_t g_lastOpenFileNumber;

// Held exclusively by every change of the namespace (rename, move, delete)
// and shared by a commit while it registers under a record's path, so that a
// record's path cannot change between reading it and registering under it.
extern std::shared_mutex g_namespaceLock;

// The drive's own directory inside the temporary directory (mode 0700, a
// unique name made at the first need), where the private temporary files
// live; and the numbers that make their names unique.
extern std::mutex g_privateDirectoryLock;
extern std::wstring g_privateDirectory;
extern std::atomic<uint64_t> g_privateTempNumber;

// The "history" folder's listings (history.h): the versions of each file by
// the file's "\sync" path, the recycle bin (fetched is zero until the bin
// was listed) and the names its entries were given, under one lock.
extern std::mutex g_historyLock;
extern std::map<std::wstring, HistoryListing, CaselessLess> g_versionListings;
extern HistoryListing g_recycleListing;
extern BinNameBook g_binNames;
