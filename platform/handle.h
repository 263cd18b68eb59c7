// The file handle of the platform layer: an opaque pointer to an open local
// file, as the Windows file API hands them out. A null handle and
// INVALID_HANDLE_VALUE both mean "no file". Handles are created and closed
// through platform/file.h; one handle may be used by one thread at a time.
#pragma once

#include <cstdint>

struct PlatformFile;
using HANDLE = PlatformFile*;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// A handle is usable when it is neither null nor INVALID_HANDLE_VALUE.
inline bool IsUsableHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
