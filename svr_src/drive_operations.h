// The drive's file-system operations, as Dokan calls them (one slot each of
// DOKAN_OPERATIONS), and RegisterVersion, the one place that tells the server
// about file contents.
//
// Every operation returns 0 or a negated Windows error code; SyncCreateFile
// returns +183 when a creating disposition opened an existing file. An open
// runs SyncCreateFile (or SyncOpenDirectory) with Context zero, any number of
// operations, then SyncCleanup and SyncCloseFile.
//
// Threads: Dokan calls the operations of one open one after another; other
// opens may run at the same time on other worker threads. Requests are
// serialised by the protocol client's request lock, the id caches by theirs.
#pragma once

#include <cstdint>

#include "mybase/sha1.h"
#include "platform/dokan/dokan.h"
#include "protocol/requests.h"

// ---- Open, create and close ----------------------------------------------------
int SyncCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   DWORD creationDisposition, DWORD flagsAndAttributes, PDOKAN_FILE_INFO info);
int SyncOpenDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info);
int SyncCleanup(LPCWSTR fileName, PDOKAN_FILE_INFO info);
int SyncCloseFile(LPCWSTR fileName, PDOKAN_FILE_INFO info);

// Whether a creation disposition makes the file when it is missing
// (CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS).
bool CreatesWhenMissing(DWORD disposition);

// What RegisterVersion gives when nothing was registered but the same
// registration may well succeed later: the server could not be reached (the
// drive waited for it), or could not store anything just then. Programs see
// it as EIO (ERROR_NETWORK_UNREACHABLE has no errno of its own).
constexpr int kRegisterLater = -1231;

// What RegisterVersion gives when the server found no content file under the
// digest: the content was taken from the finish directory after the caller
// placed it (the sweep removed an unused stored copy just as the caller found
// it), or was never placed. Placing the bytes again may mend it. Programs see
// it as EIO (ERROR_FILE_INVALID).
constexpr int kRegisterNeedsContent = -1006;

// Registers a new version of path with the server: 0; -3 when the parent
// directory is unknown; kRegisterLater; kRegisterNeedsContent; -1 when the
// request failed for a reason that stands (a refusal). A failed request is
// settled by listing the parent (its reply may have been lost after the
// server stored the version): a listed file with these bytes is success. On
// success the file's ids replace the cached ones.
// modifyTime, when given, is the file's modification time to keep with it.
// lastDirectory, when given, is the directory the file was last known in: when
// path's parent is no longer found (another client moved it away), the
// version goes there under the same name, as the bytes of an open file follow
// its directory; the server refuses it when that directory was deleted.
int RegisterVersion(const wchar_t* path, int64_t size, const uint8_t digest[kSha1DigestSize],
                    const double* modifyTime = nullptr, const DirIds* lastDirectory = nullptr);

// ---- Reading and writing -----------------------------------------------------------
int SyncReadFile(LPCWSTR fileName, LPVOID buffer, DWORD numberOfBytesToRead,
                 LPDWORD numberOfBytesRead, LONGLONG offset, PDOKAN_FILE_INFO info);
int SyncWriteFile(LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite,
                  LPDWORD numberOfBytesWritten, LONGLONG offset, PDOKAN_FILE_INFO info);
int SyncFlushFileBuffers(LPCWSTR fileName, PDOKAN_FILE_INFO info);
int SyncSetEndOfFile(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO info);
int SyncSetAllocationSize(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO info);
int SyncLockFile(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info);
int SyncUnlockFile(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length,
                   PDOKAN_FILE_INFO info);
// A whole file copied into an empty one registers the source's content under
// the target (open_file_copy.h); -50 for any other copy.
int SyncCopyFileRange(LPCWSTR sourceName, LONGLONG sourceOffset, LPCWSTR targetName,
                      LONGLONG targetOffset, LONGLONG length, LONGLONG* copied,
                      PDOKAN_FILE_INFO sourceInfo, PDOKAN_FILE_INFO targetInfo);

// ---- Enumeration and metadata -----------------------------------------------------
int SyncFindFiles(LPCWSTR pathName, PFillFindData fill, PDOKAN_FILE_INFO info);
int SyncGetFileInformation(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION buffer,
                           PDOKAN_FILE_INFO info);
int SyncSetFileAttributes(LPCWSTR fileName, DWORD fileAttributes, PDOKAN_FILE_INFO info);
int SyncSetFileTime(LPCWSTR fileName, const FILETIME* creationTime,
                    const FILETIME* lastAccessTime, const FILETIME* lastWriteTime,
                    PDOKAN_FILE_INFO info);
int SyncGetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                        PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength,
                        PULONG lengthNeeded, PDOKAN_FILE_INFO info);
int SyncSetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                        PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength,
                        PDOKAN_FILE_INFO info);
int SyncGetDiskFreeSpace(PULONGLONG freeBytesAvailable, PULONGLONG totalNumberOfBytes,
                         PULONGLONG totalNumberOfFreeBytes, PDOKAN_FILE_INFO info);
int SyncGetVolumeInformation(LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                             LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                             LPDWORD fileSystemFlags, LPWSTR fileSystemNameBuffer,
                             DWORD fileSystemNameSize, PDOKAN_FILE_INFO info);

// ---- Namespace changes --------------------------------------------------------------
int SyncCreateDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info);
int SyncDeleteFile(LPCWSTR fileName, PDOKAN_FILE_INFO info);
int SyncDeleteDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info);
int SyncMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL replaceExisting,
                 PDOKAN_FILE_INFO info);
int RenameInPlace(const wchar_t* existingPath, const wchar_t* newPath, const wchar_t* newName);
int MoveToParent(const wchar_t* existingPath, const wchar_t* newPath, BOOL replaceExisting,
                 const wchar_t* newParentPath, const wchar_t* newName);

// ---- Mount ------------------------------------------------------------------------------
// Dokan's unmount notification: nothing to do.
int SyncUnmount(PDOKAN_FILE_INFO info);
