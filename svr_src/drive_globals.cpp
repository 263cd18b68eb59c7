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
