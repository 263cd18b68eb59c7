// Checks on the names that clients send for directories and files, and on the
// account and machine names of the administration commands. Pure functions,
// safe from any thread.
#pragma once

#include <string>

// The longest entry name, in bytes of UTF-8.
constexpr size_t kMaxEntryNameBytes = 255;

// True when name may name a directory or file: not empty, not "." or "..",
// at most 255 bytes, valid UTF-8, free of '/', '\\' and of the characters a
// listing must not show raw (controls, DEL, bidirectional controls: see
// mybase/name_text.h), and not made only of spaces.
bool IsValidEntryName(const std::string& name);


// Account names: 1 to 64 bytes of letters, digits, '.', '_', '-' and '@'.
bool IsValidAccountName(const std::string& name);

// Machine identifiers: 1 to 63 bytes of printable ASCII without spaces, as
// the registry value holds them.
bool IsValidMachineId(const std::string& uid);
