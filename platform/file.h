// The local file API: the Windows file and volume calls that the drive, the
// uploader and the base library make, over POSIX. Paths are wide text
// (wchar_t), converted to UTF-8 for the system; local paths use '/'.
//
// Every call that fails sets the calling thread's last error (GetLastError,
// platform/winerror.h) to the Windows code and returns FALSE,
// INVALID_HANDLE_VALUE or the documented failure value; the codes a caller can
// rely on are listed per call. Calls that succeed leave the last error alone
// unless their comment says otherwise.
//
// Threads: every call may run on any thread. One handle is used by one thread
// at a time (the file pointer is per handle); the positioned calls ReadFileAt
// and WriteFileAt leave the pointer alone and may share a handle.
//
// Share modes are accepted and kept, but not enforced: POSIX has no mandatory
// sharing, so two opens never fail with ERROR_SHARING_VIOLATION here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"
#include "platform/winerror.h"
#include "platform/wintypes.h"

// Move methods of SetFilePointer(Ex).
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Flags of MoveFileExW.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// ---- Open and close ---------------------------------------------------------

// Opens or creates a file. access: GENERIC_READ/FILE_READ_DATA read,
// GENERIC_WRITE/FILE_WRITE_DATA write, FILE_APPEND_DATA alone appends,
// GENERIC_ALL both; no data access opens for queries only. disposition:
//   CREATE_NEW         create; ERROR_FILE_EXISTS (80) when the name exists
//   CREATE_ALWAYS      create or truncate; last error 183 when it existed, else 0
//   OPEN_EXISTING      open; ERROR_FILE_NOT_FOUND (2), or 3 when a directory
//                      of the path is missing
//   OPEN_ALWAYS        open or create; last error 183 when it existed, else 0
//   TRUNCATE_EXISTING  open and truncate; needs write access (else 87)
// A directory opens only with FILE_FLAG_BACKUP_SEMANTICS (else 5) and only
// with OPEN_EXISTING or OPEN_ALWAYS. FILE_ATTRIBUTE_READONLY creates a file
// without write permission; FILE_ATTRIBUTE_TEMPORARY creates it readable and
// writable by its owner alone (0600); FILE_FLAG_DELETE_ON_CLOSE removes the
// name when the handle is closed. FILE_FLAG_OPEN_REPARSE_POINT never follows a
// symbolic link in the last component: opening one fails with
// ERROR_INVALID_NAME (123); with it, anything but a regular file or a
// directory gives ERROR_ACCESS_DENIED (5) and is never opened. Other disposition values give 87.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD shareMode, DWORD disposition,
                   DWORD flagsAndAttributes);

// Closes a file or listing handle. FALSE and 6 for an unusable handle.
BOOL CloseHandle(HANDLE handle);

// ---- Data ---------------------------------------------------------------------

// Reads up to toRead bytes at the file pointer and advances it. *bytesRead is
// the count (fewer only at the end of the file; 0 there, which is success).
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* bytesRead);

// Writes all toWrite bytes at the file pointer (at the end for an append-only
// handle) and advances it. *bytesWritten is the count written.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* bytesWritten);

// Positioned forms: offset from the start of the file; the pointer stays.
BOOL ReadFileAt(HANDLE file, void* buffer, DWORD toRead, int64_t offset, DWORD* bytesRead);
BOOL WriteFileAt(HANDLE file, const void* buffer, DWORD toWrite, int64_t offset,
                 DWORD* bytesWritten);

// Moves the file pointer by distance from FILE_BEGIN, FILE_CURRENT or FILE_END;
// *newPosition (may be null) receives the new position. A position before the
// start gives ERROR_NEGATIVE_SEEK (131); past the end is allowed.
BOOL SetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition, DWORD method);

// The 32-bit form: the distance is distanceLow alone (sign-extended) when
// distanceHigh is null, else the 64-bit value high:low, and *distanceHigh
// receives the new position's upper half. Returns the new position's lower
// half; INVALID_SET_FILE_POINTER and a nonzero last error on failure. Sets the
// last error to 0 on success, so that a lower half of 0xFFFFFFFF can be told
// from a failure.
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method);

// The file's size in bytes.
BOOL GetFileSizeEx(HANDLE file, int64_t* size);
// The 32-bit form: the lower half, *sizeHigh (may be null) the upper half;
// INVALID_FILE_SIZE and a nonzero last error on failure (last error 0 on success).
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// Sets the file's size to the current file pointer (cuts or extends with zeros).
BOOL SetEndOfFile(HANDLE file);

// Writes the file's data through to the device.
BOOL FlushFileBuffers(HANDLE file);

// Writes a directory's entries through to the device: a name just made,
// moved or removed in it then survives a crash or power loss of the machine.
BOOL FlushDirectoryW(const wchar_t* directory);

// ---- Information --------------------------------------------------------------

// Attributes (directory, read-only when no write permission, hidden for a name
// starting with '.', else normal), times, volume (device) number, size, links
// and file index (inode) of an open file or directory.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

// Creation time is the birth time where the file system records it, else the
// last status change. Any pointer may be null.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
// Sets last access and last write time; a null pointer keeps that time. The
// creation time cannot be set here and is ignored.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);

// Makes the file behind handle readable by every user and writable by none
// (0444): what a finished content file is.
BOOL MakeReadOnlyForAll(HANDLE file);

// Attributes of the named file or directory, or INVALID_FILE_ATTRIBUTES (2 or 3).
DWORD GetFileAttributesW(const wchar_t* path);
// FILE_ATTRIBUTE_READONLY removes all write permission; without it the owner
// may write again. Other attributes are accepted and not stored.
BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes);

// Bytes free for the caller, total bytes and total free bytes of the volume
// that holds path (statvfs). Any out pointer may be null.
BOOL GetDiskFreeSpaceExW(const wchar_t* path, ULONGLONG* freeBytesAvailable,
                         ULONGLONG* totalBytes, ULONGLONG* totalFreeBytes);

// FILETIME <-> POSIX time.
FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
void UnixFromFileTime(const FILETIME& time, int64_t* seconds, int64_t* nanoseconds);

// ---- Names --------------------------------------------------------------------

// Removes a file. 2/3 when missing, 5 for a directory.
BOOL DeleteFileW(const wchar_t* path);
// Removes an empty directory. 145 when not empty, 267 when not a directory.
BOOL RemoveDirectoryW(const wchar_t* path);

// Creates one directory. ERROR_ALREADY_EXISTS (183) when the name exists (as a
// file or a directory), 3 when its parent is missing. The second argument
// stands for the security attributes and must be null.
BOOL CreateDirectoryW(const wchar_t* path, void* securityAttributes);

// Renames without replacing: ERROR_ALREADY_EXISTS (183) when the new name
// exists. A file moves across file systems (copied, then the source removed);
// the new name appears whole or not at all.
BOOL MoveFileW(const wchar_t* existingPath, const wchar_t* newPath);
// MOVEFILE_REPLACE_EXISTING replaces an existing file of the new name;
// MOVEFILE_COPY_ALLOWED lets a file move across file systems (else 17);
// MOVEFILE_WRITE_THROUGH returns only once the move is on the device: a
// copy's data is flushed before it takes the new name, and the new name's
// directory after (the caller flushes the moved file's own data first).
BOOL MoveFileExW(const wchar_t* existingPath, const wchar_t* newPath, DWORD flags);

// Copies a file's bytes, permissions and last write time. failIfExists: an
// existing target gives ERROR_FILE_EXISTS (80) and stays untouched; else it is
// replaced. The target appears whole or not at all (the copy is written under a
// temporary name in the target's directory first).
BOOL CopyFileW(const wchar_t* existingPath, const wchar_t* newPath, BOOL failIfExists);

// Creates a new directory that only its owner may enter (0700) inside parent,
// named prefix followed by six random characters, and stores its path in
// *made. FALSE (3 when parent is missing) otherwise.
BOOL CreateUniqueDirectoryW(const wchar_t* parent, const wchar_t* prefix, std::wstring* made);

// ---- Listings ------------------------------------------------------------------

// Starts a listing of pattern: a directory, '/', and a name mask where '*'
// matches any run of characters and '?' one character ("*.*" matches every
// name, as "*" does). The listing includes "." and "..". The first matching
// entry fills *data. INVALID_HANDLE_VALUE and 2 when nothing matches, 3 when
// the directory is missing, 267 when it is a file.
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data);
// The next matching entry; FALSE and ERROR_NO_MORE_FILES (18) at the end.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);
