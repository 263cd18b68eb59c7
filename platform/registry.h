// The registry stand-in: a key is a directory, a value is a file holding the
// value's data bytes exactly, under the registry root (env NIMBORA_REGISTRY_ROOT,
// default /etc/nimbora/registry). Key paths keep the Windows backslashes:
// HKEY_LOCAL_MACHINE + "SOFTWARE\\Microsoft" + value "NimboraUID" is the file
// <root>/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/NimboraUID.
// A string value (REG_SZ) is stored as Windows stores it: UTF-16LE code units
// followed by a zero unit. Reentrant: every call opens and closes its own file.
#pragma once

#include <cstdint>

// A root key names the top directory under the registry root.
using HKEY = const char*;
#define HKEY_LOCAL_MACHINE (static_cast<HKEY>("HKEY_LOCAL_MACHINE"))
#define HKEY_CURRENT_USER (static_cast<HKEY>("HKEY_CURRENT_USER"))

// The registry root directory in force (environment or default).
const char* RegistryRoot();

// Reads a value's data. *size goes in as the buffer's capacity in bytes and
// comes back as the number of bytes written (or needed, with 234).
// Returns 0, 2 (ERROR_FILE_NOT_FOUND: no such key or value), 5 (no access)
// or 234 (ERROR_MORE_DATA: the data is larger than the buffer).
uint32_t RegQueryValueData(HKEY root, const wchar_t* subkey, const wchar_t* valueName,
                           void* data, uint32_t* size);
