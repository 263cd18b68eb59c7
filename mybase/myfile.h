// Path helpers and the one-call registry read: splitting a drive path at its
// last backslash, creating a chain of local directories, reading a registry
// value. The path functions work within 259 characters plus the terminator.
// Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry.h"

constexpr size_t kMaxPathChars = 260;  // 259 characters and a terminator

// Splits a writable drive path in place at its last backslash. length != 0
// first cuts the path at that position. *outDir and *outName point into path:
// found: the text before the backslash (empty when it was first) and the text
// after it; not found: the empty text at the path's end and the whole path.
void SplitPath(wchar_t* path, size_t length, wchar_t** outDir, wchar_t** outName);

// Creates, one level at a time, every missing directory of a local path ('/'
// separated) from index start on; length 0 means the whole path. An element
// that already exists (even as a file) counts as existing. False when the copy
// would need 260 characters or more (nothing created) or a creation failed.
// *firstMade, when given, gets the length of the prefix naming the first
// directory this call created, or kNothingMade.
constexpr size_t kNothingMade = static_cast<size_t>(-1);
bool MakePath(const wchar_t* path, size_t start, size_t length, size_t* firstMade = nullptr);

// After MakePath(path, start, length, &firstMade): writes through to the
// device the directories that gained an entry, from the one holding the first
// made directory down to the one before the prefix of length (the last is the
// caller's, which gains its own entry next), so that the new chain survives a
// power loss. True when nothing was made or every flush succeeded.
bool FlushMadePath(const wchar_t* path, size_t firstMade, size_t length);

// Reads one registry value into data; *size is the capacity in bytes going in
// and the bytes written coming back. Returns 0 or the system error code of the
// open or read that failed (2 missing key or value, 234 data too large).
uint32_t ReadRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* valueName,
                           void* data, uint32_t* size);
