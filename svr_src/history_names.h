// Names of the read-only entries under the drive's "history" folder: one per
// version of a file, made from the version's time (UTC) and size so that a
// byte-wise sort (ls in the C locale) puts them oldest first, keeping the
// file's extension; and names of recycle-bin entries, unique in the bin and
// kept for as long as the drive runs. Pure functions, safe from any thread
// (the book of bin names is the caller's to guard).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "svr_src/id_cache.h"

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
// "2026-12-15 10.04.05 (1,234 bytes).txt". Later versions in a second that
// an earlier one has (the same second, or a server clock set back) get "#2",
// "#3", ... right after the seconds ("2026-12-15 10.04.05#2 (99 bytes).txt"),
// which sorts after the plain name whatever the sizes; when a second holds
// ten or more, its numbers are written with as many digits as the highest
// ("#02" ... "#12"), so that they sort in order too. No two names are equal.
std::vector<std::wstring> VersionEntryNames(const std::wstring& fileName, const std::vector<VersionStamp>& versions);

// One entry of the recycle bin: one deletion of one file or directory.
struct BinEntryKey {
  bool isDirectory = false;
  int64_t id = 0;
  int64_t actionId = 0;  // the deletion's; a record deleted again is a new entry
  bool operator<(const BinEntryKey& other) const {
    return std::tie(isDirectory, id, actionId) < std::tie(other.isDirectory, other.id, other.actionId);
  }
};

// The names given to recycle-bin entries while the drive runs. An entry keeps
// the name it was first shown under, and a name once given is never given to
// another entry, so a name read from any earlier listing names the same
// entry or none: a restore by name never brings back another file because
// entries were restored or deleted since.
struct BinNameBook {
  std::map<BinEntryKey, std::wstring> byEntry;
  std::set<std::wstring, CaselessLess> given;  // every name given
};

// The names of entries (keys[i] named names[i] on the server): the name book
// gave it before, or the first of its name, " #2", " #3", ... before the
// extension ("a #2.txt") that no entry was ever given, without regard to
// ASCII letter case; directories never get an extension. A numbered name is
// cut before its number to fit 255 bytes of UTF-8, as every name on the
// mount. New names are written into book.
std::vector<std::wstring> BinEntryNames(BinNameBook* book, const std::vector<BinEntryKey>& keys,
                                        const std::vector<std::wstring>& names);
