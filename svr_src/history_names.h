// Names of the read-only entries under the drive's "history" folder: one per
// version of a file, made from the version's time (UTC) and size so that a
// byte-wise sort (ls in the C locale) puts them oldest first, keeping the
// file's extension; and names of recycle-bin entries made unique in one
// listing. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The extension of a file name, with its dot: ".txt" for "a.b.txt"; empty
// for "README", ".bashrc" or "name." (no extension there).
std::wstring FileExtension(const std::wstring& name);

// "1,234,567 bytes" ("1 byte" for one).
std::wstring SizeText(int64_t size);

// One version as the server lists it, in the server's order (oldest first).
struct VersionStamp {
  double time = 0;  // seconds since 1970, UTC
  int64_t size = 0;
};

// The entry names of a file's versions, one per stamp, in the same order:
// "2026-12-15 10.04.05 (1,234 bytes).txt". A version in the same second as
// the one before gets "#2", "#3", ... right after the seconds
// ("2026-12-15 10.04.05#2 (99 bytes).txt"), which sorts after the plain
// name whatever the sizes.
std::vector<std::wstring> VersionEntryNames(const std::wstring& fileName, const std::vector<VersionStamp>& versions);

// Makes names unique without regard to ASCII letter case, in order: the first
// holder of a name keeps it, later ones get " #2", " #3", ... before the
// extension ("a #2.txt"); directories (isDirectory) never get an extension.
std::vector<std::wstring> UniqueEntryNames(const std::vector<std::wstring>& names,
                                           const std::vector<bool>& isDirectory);
