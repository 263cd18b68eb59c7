// The Dokan interface of the drive: the records and calls through which the
// drive program serves its file-system operations. On Linux `DokanMain` runs a
// libfuse3 session at a directory and turns every kernel request into the
// sequence of operations that the drive expects (open, the operation, cleanup,
// close), with one DOKAN_FILE_INFO per open.
//
// Threads: `DokanMain` blocks the calling thread for the life of the mount and
// calls the operations on its worker threads (ThreadCount of them; 0 and 1 both
// mean one). Operations of one open are called one after another; different
// opens may be served at the same time. `DokanUnmount` may be called from any
// thread, for example a signal-waiting thread.
//
// Operations return 0 or a negated Windows error code (platform/winerror.h);
// CreateFile may return +ERROR_ALREADY_EXISTS for an existing file opened with a
// creating disposition. The mount never installs signal handlers of its own.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

// The scalar types, the time and file records and the file-API constants are
// shared with the local file API (platform/wintypes.h); the security types are
// this interface's own.
using SECURITY_INFORMATION = DWORD;
using PSECURITY_INFORMATION = SECURITY_INFORMATION*;
using PSECURITY_DESCRIPTOR = void*;

// File-system flags (GetVolumeInformation).
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
constexpr DWORD FILE_SUPPORTS_REMOTE_STORAGE = 0x100;

// Size of an empty absolute security descriptor in the 32-bit layout.
constexpr ULONG SECURITY_DESCRIPTOR_MIN_LENGTH = 20;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

// ---- Options, per-open information, operations ------------------------------

// Bits of DOKAN_OPTIONS::Options. KEEP_ALIVE and REMOVABLE are accepted and
// change nothing on Linux. CASE_SENSITIVE is the drive's own promise to the
// mount: it opens a name only as spelled, so that the kernel, which tells
// names apart by every byte, never takes one name for another.
constexpr ULONG DOKAN_OPTION_DEBUG = 1;
constexpr ULONG DOKAN_OPTION_STDERR = 2;
constexpr ULONG DOKAN_OPTION_ALT_STREAM = 4;
constexpr ULONG DOKAN_OPTION_KEEP_ALIVE = 8;
constexpr ULONG DOKAN_OPTION_NETWORK = 16;
constexpr ULONG DOKAN_OPTION_REMOVABLE = 32;
constexpr ULONG DOKAN_OPTION_CASE_SENSITIVE = 64;

struct DOKAN_OPTIONS {
  USHORT Version;       // 600
  USHORT ThreadCount;   // worker threads; 0 and 1 serve requests one at a time
  ULONG Options;        // DOKAN_OPTION_* bits
  ULONG64 GlobalContext;
  LPCWSTR MountPoint;   // an existing, empty directory ("/mnt/nimbora")
};
using PDOKAN_OPTIONS = DOKAN_OPTIONS*;

// Passed to every operation. One record lives from the opening call
// (CreateFile, OpenDirectory or CreateDirectory) to CloseFile.
struct DOKAN_FILE_INFO {
  ULONG64 Context;        // zero when an open begins; the drive's own per-open value
  ULONG64 DokanContext;   // the mount's own per-open record; not for the drive
  PDOKAN_OPTIONS DokanOptions;
  ULONG ProcessId;        // the calling task (for a file's opens and flushes, its thread group)
  UCHAR IsDirectory;      // read by the operations, set by CreateFile
  UCHAR DeleteOnClose;
  UCHAR PagingIo;
  UCHAR SynchronousIo;
  UCHAR Nocache;
  UCHAR WriteToEndOfFile; // writes of this open go to the end of the file
  ULONG OpenNumber;       // the mount's number of this open (traces print it as idx)
  // Set by the mount before CreateFile when the kernel may keep the pages it
  // cached for the file (kernel_cache.h); CreateFile then sets ContentTag
  // when it can name the bytes the open starts from: equal tags, equal bytes
  // (a digest's first bytes serve). 0 when it cannot.
  UCHAR ContentTagWanted;
  ULONG64 ContentTag;
  // Set by the mount before CreateFile when the kernel opens a name it holds
  // as existing (an open of a name just looked up): one the drive no longer
  // finds is worth a fresh look before it counts as gone.
  UCHAR NameExpected;
  // Set by the mount for a Cleanup at a close after which another copy of
  // this open's descriptor still writes (a shell's `echo >&3` to a descriptor
  // it keeps; a child's close while the opener still holds the file): not
  // the open's last writer's close, as far as the mount can tell.
  UCHAR WriterRemains;
};
using PDOKAN_FILE_INFO = DOKAN_FILE_INFO*;

// Called by FindFiles once per entry; its result may be ignored.
using PFillFindData = int (*)(PWIN32_FIND_DATAW findData, PDOKAN_FILE_INFO fileInfo);

// The 25 operation slots, in this order. An empty slot is answered by the mount
// itself: an empty FindFilesWithPattern lists through FindFiles, any other empty
// slot succeeds without doing anything, except the opening calls (CreateFile,
// OpenDirectory, CreateDirectory), which then fail with "not supported".
struct DOKAN_OPERATIONS {
  int (*CreateFile)(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                    DWORD creationDisposition, DWORD flagsAndAttributes,
                    PDOKAN_FILE_INFO fileInfo);
  int (*OpenDirectory)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*CreateDirectory)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*Cleanup)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*CloseFile)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*ReadFile)(LPCWSTR fileName, LPVOID buffer, DWORD numberOfBytesToRead,
                  LPDWORD numberOfBytesRead, LONGLONG offset, PDOKAN_FILE_INFO fileInfo);
  int (*WriteFile)(LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite,
                   LPDWORD numberOfBytesWritten, LONGLONG offset, PDOKAN_FILE_INFO fileInfo);
  int (*FlushFileBuffers)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*GetFileInformation)(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION buffer,
                            PDOKAN_FILE_INFO fileInfo);
  int (*FindFiles)(LPCWSTR pathName, PFillFindData fill, PDOKAN_FILE_INFO fileInfo);
  int (*FindFilesWithPattern)(LPCWSTR pathName, LPCWSTR searchPattern, PFillFindData fill,
                              PDOKAN_FILE_INFO fileInfo);
  int (*SetFileAttributes)(LPCWSTR fileName, DWORD fileAttributes, PDOKAN_FILE_INFO fileInfo);
  int (*SetFileTime)(LPCWSTR fileName, const FILETIME* creationTime,
                     const FILETIME* lastAccessTime, const FILETIME* lastWriteTime,
                     PDOKAN_FILE_INFO fileInfo);
  int (*DeleteFile)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*DeleteDirectory)(LPCWSTR fileName, PDOKAN_FILE_INFO fileInfo);
  int (*MoveFile)(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL replaceExisting,
                  PDOKAN_FILE_INFO fileInfo);
  int (*SetEndOfFile)(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO fileInfo);
  int (*SetAllocationSize)(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO fileInfo);
  int (*LockFile)(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length,
                  PDOKAN_FILE_INFO fileInfo);
  int (*UnlockFile)(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length,
                    PDOKAN_FILE_INFO fileInfo);
  int (*GetDiskFreeSpace)(PULONGLONG freeBytesAvailable, PULONGLONG totalNumberOfBytes,
                          PULONGLONG totalNumberOfFreeBytes, PDOKAN_FILE_INFO fileInfo);
  int (*GetVolumeInformation)(LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                              LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                              LPDWORD fileSystemFlags, LPWSTR fileSystemNameBuffer,
                              DWORD fileSystemNameSize, PDOKAN_FILE_INFO fileInfo);
  int (*Unmount)(PDOKAN_FILE_INFO fileInfo);
  int (*GetFileSecurity)(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                         PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength,
                         PULONG lengthNeeded, PDOKAN_FILE_INFO fileInfo);
  int (*SetFileSecurity)(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                         PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength,
                         PDOKAN_FILE_INFO fileInfo);
  // Not one of Dokan's: copies length bytes of one open file (sourceInfo) at
  // sourceOffset to another (targetInfo) at targetOffset, setting *copied.
  // A drive that can copy without moving bytes (a whole file into an empty
  // one) fills it; an empty slot, or ERROR_NOT_SUPPORTED, makes the caller
  // copy through ReadFile and WriteFile.
  int (*CopyFileRange)(LPCWSTR sourceName, LONGLONG sourceOffset, LPCWSTR targetName,
                       LONGLONG targetOffset, LONGLONG length, LONGLONG* copied,
                       PDOKAN_FILE_INFO sourceInfo, PDOKAN_FILE_INFO targetInfo);
};
using PDOKAN_OPERATIONS = DOKAN_OPERATIONS*;

// ---- Calls ------------------------------------------------------------------

// Results of DokanMain.
constexpr int DOKAN_SUCCESS = 0;
constexpr int DOKAN_ERROR = -1;
constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;  // /dev/fuse or the FUSE library unusable
constexpr int DOKAN_START_ERROR = -4;
constexpr int DOKAN_MOUNT_ERROR = -5;
constexpr int DOKAN_MOUNT_POINT_ERROR = -6;     // mount point missing or not a directory

// Mounts at options->MountPoint and serves the operations until the mount
// point is unmounted (DokanUnmount, or an unmount from outside). Returns one of
// the results above: DOKAN_SUCCESS after a normal unmount.
// Environment: NIMBORA_ATTR_TIMEOUT, seconds (fractions allowed, default 1)
// for which the kernel may keep attributes and names without asking again.
int DokanMain(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations);

// Unmounts the directory given as MountPoint to a running DokanMain, which
// then returns. Returns 0 on success, otherwise a Windows error code
// (ERROR_BUSY when the mount is still in use, ERROR_INVALID_PARAMETER when
// nothing of ours is mounted there).
int DokanUnmount(LPCWSTR mountPoint);
