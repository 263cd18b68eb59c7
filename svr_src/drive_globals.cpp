/*
 * Defines the process-wide state once for the whole program; the guards, maps and counters start
 * empty or zero, and only the settings are filled by a call.
 */
#include "svr_src/drive_globals.h"

#include "svr_src/open_file.h"

Settings g_settings = DefaultSettings();
DOKAN_OPTIONS g_dokanOptions{};
DOKAN_OPERATIONS g_dokanOperations{};
FILETIME g_referenceTime{};

std::mutex g_idCacheLock;
DirIdCache g_dirIdCache;
FileIdCache g_fileIdCache;
uint64_t g_idCacheSession = 0;
thread_local uint64_t t_seenIdSession = 0;
ListingTimes g_recentListings;

std::atomic<int> g_threadTag{0};

std::mutex g_openFilesLock;
std::map<uint64_t, std::shared_ptr<OpenFile>> g_openFiles;
// Shares ownership with g_openFiles: a record erased from one map lives on while the other holds
// it.
std::map<std::wstring, std::shared_ptr<OpenFile>, CaselessLess> g_openFilePaths;
uint64_t g_lastOpenFileNumber = 0;

std::shared_mutex g_namespaceLock;

std::mutex g_privateDirectoryLock;
std::wstring g_privateDirectory;
std::atomic<uint64_t> g_privateTempNumber{0};

std::mutex g_historyLock;
std::map<std::wstring, HistoryListing, CaselessLess> g_versionListings;
HistoryListing g_recycleListing;
BinNameBook g_binNames;
