// Paths and names between the kernel's side of the mount (UTF-8, "/a/b") and
// the drive's side (wide text, "\a\b"). Stateless and reentrant.
#pragma once

#include <cstddef>
#include <string>

// Strict UTF-8 to wide text: false for any ill-formed sequence (overlong
// forms, encoded surrogates, values past U+10FFFF, cut sequences), so that no
// two different names ever map to one.
bool WideFromUtf8(const char* text, size_t length, std::wstring* out);

// Wide text to UTF-8: false when a unit is no Unicode scalar value.
bool Utf8FromWide(const wchar_t* text, size_t length, std::string* out);

// Linux's limit on a name: 255 bytes. A path has no limit here, as on a local
// file system: the kernel refuses one path argument of PATH_MAX bytes itself,
// but a tree may reach deeper through relative lookups or a move, and its
// entries stay reachable.
constexpr size_t kMaxFuseNameBytes = 255;

// The drive path of a FUSE path: "/" gives "\", "/a/b" gives "\a\b".
// Returns 0, -EINVAL when the path is not well-formed UTF-8 or a name holds
// a backslash (it would change the path's meaning on the drive's side), or
// -ENAMETOOLONG when a name passes kMaxFuseNameBytes bytes.
int DrivePathFromFuse(const char* fusePath, std::wstring* drivePath);

// The FUSE path of a drive path: "\" gives "/", "\a\b" gives "/a/b". False
// when a unit is no Unicode scalar value.
bool FusePathFromDrive(const std::wstring& drivePath, std::string* fusePath);

// True when `path` is `prefix` itself or lies below it ("\a" covers "\a\b"
// but not "\ab").
bool IsSameOrBelow(const std::wstring& path, const std::wstring& prefix);

// True when the last name of path is one libfuse gives an open file whose
// name was removed (".fuse_hidden" and 16 hexadecimal digits).
bool IsHiddenOpenName(const std::wstring& path);
