// The drive's third top-level folder, "\history": read-only views of what the
// store keeps besides the live tree.
//
//   \history\sync\<path>          mirrors the directories of "\sync\<path>";
//                                 each file there shows as a directory
//   \history\sync\<path>\<file>\  one read-only file per version of <file>
//                                 and of the deleted files that held its name
//                                 there before it, named by time and size
//                                 (history_names.h); reading one gives that
//                                 version's bytes
//   \history\oneway\...          the same for "\oneway" (what paxload uploaded)
//   \history\recycle\             the recycle bin: deleted files (readable,
//                                 their last version) and deleted directories
//                                 (shown empty)
//
// Every change inside "\history" is refused with -19 (write protected).
// The one exception: moving an entry of "\history\recycle" out to a path
// outside "\history" restores it there.
//
// Listings are fetched when a directory is listed and kept; a lookup of a
// name that is not in the kept listing fetches it again when it is older
// than the listing memory (listing.h), as path resolution does.
//
// The drive operations call these for every path IsHistoryPath accepts, and
// return what they return. Results are 0 or a negated Windows error code.
//
// Threads: any worker thread; the listings are guarded by g_historyLock,
// which is never held across a request.
#pragma once

#include "platform/dokan/dokan.h"

// The result of every change refused inside "\history".
constexpr int kHistoryWriteProtected = -19;

// "\history" or any path below it (any case).
bool IsHistoryPath(const wchar_t* path);

// The opening call: existing entries open for reading (and, for recycle-bin
// entries, for the delete access a move asks for); anything that would
// create, truncate or write is refused. Sets IsDirectory for directories.
int HistoryCreateFile(const wchar_t* path, DWORD desiredAccess, DWORD creationDisposition,
                      DOKAN_FILE_INFO* info);
int HistoryOpenDirectory(const wchar_t* path);
int HistoryFindFiles(const wchar_t* path, PFillFindData fill, DOKAN_FILE_INFO* info);
int HistoryGetFileInformation(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* buffer);
int HistoryReadFile(const wchar_t* path, void* buffer, DWORD toRead, DWORD* bytesRead, LONGLONG offset);

// A rename or move with either path inside "\history": the restore of a
// recycle-bin entry to newPath (outside "\history"; an existing entry there
// is never replaced: -183), else refused.
int HistoryMoveFile(const wchar_t* existingPath, const wchar_t* newPath);

// An entry left the bin (a restore) or entered it (this drive deleted or
// replaced one): the recycle bin is listed again at its next look.
void NoteRecycleBinChanged();
