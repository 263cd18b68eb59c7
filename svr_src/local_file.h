// Where the latest version of a known file lives in the finish directory.
//
// Threads: any worker thread (one FileAllVersion request).
#pragma once

#include <cstdint>
#include <string>

// The finish-directory path of the latest content of a known file, and the
// size the server holds for it. 0; -2 the file is unknown, deleted or moved;
// -1 the request failed or its answer is not a content path.
int LatestContentPath(const wchar_t* path, std::wstring* contentPath, int64_t* size);
