// Every piece of process-wide state of the drive program, in one place.
//
// Written during start-up on the main thread, then only read:
//   g_settings, g_dokanOptions, g_dokanOperations, g_referenceTime.
// Shared by the Dokan worker threads, each behind its own guard:
//   the id caches and the listing memory: g_idCacheLock (id_cache.h and
//   path_resolve.h are the only modules that touch them);
//   g_threadTag: an atomic written by the call trace (trace.h);
//   the holders of the temporary files: g_tempHoldersLock (open_context.h);
//   g_privateTempNumber: an atomic (content_store.h).
// The session token and the server connection belong to the protocol client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/dokan/dokan.h"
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

// When each directory was last listed from the server (steady clock), so that
// path resolution does not list the same directory again and again.
using ListingTimes = std::map<std::wstring, std::chrono::steady_clock::time_point, CaselessLess>;
extern ListingTimes g_recentListings;

// The call trace's thread tag: the identifier of the thread that last began
// an open, modulo 100.
extern std::atomic<int> g_threadTag;

// How many opens hold a handle to each temporary file, by the file's path.
// An entry exists only while its count is above zero.
extern std::mutex g_tempHoldersLock;
extern std::map<std::wstring, int> g_tempHolders;

// Numbers the private copies that cleanup makes of a shared temporary file.
extern std::atomic<uint64_t> g_privateTempNumber;
