// Path resolution: the id caches learn paths only from listings, so a path
// whose parent directory was never listed (a file opened by its full path
// right after mounting) is unknown. ResolvePath lists the missing ancestors,
// from the nearest known directory down, until the path is known or a level is
// missing. A directory listed a moment ago is not listed again, so that names
// that do not exist (looked up again and again by shells and editors) cost no
// request.
//
// Threads: any worker thread; the listing memory shares the id caches' lock.
#pragma once

#include <chrono>
#include <string>

// How long a listing counts as current for resolution.
constexpr std::chrono::milliseconds kListingMemory{2000};

// Records that path has just been listed from the server.
void NoteListed(const std::wstring& path);

// True when path was listed within kListingMemory.
bool ListedRecently(const std::wstring& path);

// Makes path known when the server has it and the drive can reach it by
// listing its ancestors. Does nothing for a known path. Failures simply leave
// the path unknown; the caller answers "not found".
void ResolvePath(const wchar_t* path);
