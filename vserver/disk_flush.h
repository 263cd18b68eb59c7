// Flushing what the server writes beside its database (a backup's copy, the
// finish directory's marker) to the disk, so that it outlives a power loss.
#pragma once

#include <string>

// Flushes the file's bytes to the disk; false with *error saying why.
bool SyncFile(const std::string& path, std::string* error);

// Flushes the directory holding path, so that its new name is on the disk;
// false with *error saying why.
bool SyncDirectoryOf(const std::string& path, std::string* error);
