#include "svr_src/drive_globals.h"

Settings g_settings = DefaultSettings();
DOKAN_OPTIONS g_dokanOptions{};
DOKAN_OPERATIONS g_dokanOperations{};
FILETIME g_referenceTime{};

std::mutex g_idCacheLock;
DirIdCache g_dirIdCache;
FileIdCache g_fileIdCache;
ListingTimes g_recentListings;

std::atomic<int> g_threadTag{0};

std::mutex g_tempHoldersLock;
std::map<std::wstring, int> g_tempHolders;
std::atomic<uint64_t> g_privateTempNumber{0};
