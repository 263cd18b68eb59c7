// The requests the drive program and the bulk uploader send to the version
// server. Each fills its request message from the session token and its
// arguments, runs the shared exchange (protocol/exchange.h) and converts what
// it needs from the reply into its out arguments, which are written only on
// success. Failures print the exchange's messages (standard output); results
// are 0 or the small negative code fixed per request.
//
// Threads: every function may be called from any thread; exchanges are
// serialised by the request lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/commweb2vs.pb.h"

struct WIN32_FIND_DATAW;

// A directory of the store: (directory id, group id). The store root is
// (0, 0); the drive's own root is (-1, -1) and never sent.
struct DirIds {
  int64_t dir_id = 0;
  int64_t grp_id = 0;
  bool operator==(const DirIds&) const = default;
};

// A file of the store: (file id, group id, parent directory id).
struct FileIds {
  int64_t file_id = 0;
  int64_t grp_id = 0;
  int64_t pdir_id = 0;
};

// Names are wide text sent as UTF-8, at most 259 bytes.
constexpr int kMaxNameBytes = 259;

// The name of the ReplyGetInfoByCategory entry that carries the used storage.
constexpr const char* kUsedSizeCategoryName = "nimbora_used_size";

// Listing of a directory: the whole reply. 0; -1 on any failure.
int req_list_dir(const DirIds& dir, comm_web2vs::ReplyListDir* reply);

// Listings of several directories with their requests sent together (the
// server reads them in one transaction): results[i] is what req_list_dir
// gives for dirs[i], and (*replies)[i] its listing when that is 0.
void req_list_dirs(const std::vector<DirIds>& dirs, std::vector<comm_web2vs::ReplyListDir>* replies,
                   std::vector<int>* results);

// What req_dir_status gives for a deleted directory.
constexpr int kDirGone = -3;

// The directory's own record (ListDir with option 0). 0; -1 request failed;
// kDirGone the directory is deleted.
int req_dir_status(const DirIds& dir, comm_web2vs::DirStruct* status);

// Every version of a file (its file_id and grp_id are sent). 0; 7 on any
// failure.
int req_file_versions(const FileIds& file, comm_web2vs::ReplyFileAllVersion* reply);
// The versions of everything that held the file's path: its own and those of
// the deleted files that had its name in its directory before it, oldest first
// (a server that does not know the request lists the file's own only).
int req_path_history(const FileIds& file, comm_web2vs::ReplyFileAllVersion* reply);

// What req_latest_version and the requests built on it give for a file that is
// deleted or lies in another directory than the one the caller holds.
constexpr int kFileGone = -2;

// The latest version of a file. 0; -1 request failed; -2 the file is deleted,
// has moved to another parent than file.pdir_id, or has no version at all.
int req_latest_version(const FileIds& file, comm_web2vs::VersionInfo* version);

// Find data of the latest version: attributes 128, the version's create time
// as a Windows file time in the creation, access and write times, the size.
// Results as req_latest_version.
int req_file_status(const FileIds& file, WIN32_FIND_DATAW* find_data);

// The 20-byte SHA-1 digest of the latest version's content, and its size
// when size is given. Results as req_latest_version.
int req_content_hash(const FileIds& file, std::string* hash, int64_t* size = nullptr);

// Path of the latest version's content file relative to the finish directory:
// "\ab\cd\ef\abcdef..." (40 lower-case hex digits), in a buffer of 260 wide
// characters, and the version's size when size is given. Results as
// req_latest_version.
int req_content_path(const FileIds& file, wchar_t path[260], int64_t* size = nullptr);

// Registers a new version of the file name in parent with its size and the
// 20-byte digest of its content (already placed in the finish directory).
// *file gets the server's ids of the file. 0; kUpdateOutcomeUnknown when the
// request went out and its reply was lost (the server may have registered
// it); kUpdateLater when nothing was registered and the same registration
// may well succeed later: the server could not be reached, or it could not
// store anything just then (ERR_SYS_ERROR: its storage failed and it undid
// the request); kUpdateNeedsContent when the server found no content file
// under the digest (ERR_FILE_NEED_UPLOAD: it was removed, or never placed);
// -1 on any other failure (a refusal that stands). modifyTime,
// when given, is the file's modification time (seconds since 1970 UTC) for
// servers that keep it; with the latest version's size and digest it changes
// only the time there.
constexpr int kUpdateLater = -3;
constexpr int kUpdateNeedsContent = -4;
int req_update_file(const DirIds& parent, const wchar_t* name, int64_t size,
                    const unsigned char digest[20], FileIds* file,
                    const double* modifyTime = nullptr);

// Registers name in parent as a new file with its first version, as
// req_update_file does, unless a live file or directory of parent holds the
// name already (the server checks it in the same transaction). 0;
// kFileNameTaken when the name is taken; kUpdateOutcomeUnknown when the reply
// was lost; kUpdateLater and kUpdateNeedsContent as for req_update_file; -1
// on any other failure. A server
// that does not know create-only requests registers as req_update_file.
constexpr int kFileNameTaken = -183;
int req_create_file(const DirIds& parent, const wchar_t* name, int64_t size, const unsigned char digest[20],
                    FileIds* file);

// One file of req_update_files.
struct FileUpdate {
  DirIds parent;
  std::wstring name;
  int64_t size = 0;
  unsigned char digest[20] = {};
  bool hasModifyTime = false;
  double modifyTime = 0;  // as req_update_file's, when hasModifyTime
};

// Registers several files with their requests sent together (the server
// serves them together, with one commit): results[i] is what
// req_update_file gives for files[i], or kUpdateOutcomeUnknown when its
// request went out but its reply was not read (the connection is then
// ended): the server may have registered it or not, and only asking the
// server (req_list_dir of its parent) tells.
constexpr int kUpdateOutcomeUnknown = -2;
void req_update_files(const std::vector<FileUpdate>& files, std::vector<int>* results);

// A new one-way root under the store root. 0; -1450 on any failure.
int req_create_oneway_root(const wchar_t* name, DirIds* dir);

// A new directory in parent. 0; kCreateOutcomeUnknown when the request went
// out and its reply was lost (the server may have made the directory); -1450
// on any other failure.
constexpr int kCreateOutcomeUnknown = -1451;
int req_create_directory(const DirIds& parent, const wchar_t* name, DirIds* dir);

// What the deletions, renames and moves below give when the request went out
// and its reply was lost: the server may have made the change.
constexpr int kChangeOutcomeUnknown = -1452;

// Where this client last saw the entry that a deletion, rename or move below
// names: its parent directory and its name there. Given, it goes with the
// request, and the server refuses the change (a failure like any other) when
// the entry is no longer there, moved away, renamed or replaced by another
// client since; without it the entry is changed wherever it is.
struct SeenPlace {
  DirIds parent;
  const wchar_t* name = nullptr;
};

// Moves a directory or file into the recycle bin. 0; kChangeOutcomeUnknown;
// -1450 on any other failure.
int req_del_dir(const DirIds& dir, const SeenPlace* seen = nullptr);
int req_del_file(const FileIds& file, const SeenPlace* seen = nullptr);

// Renames in place. 0; kChangeOutcomeUnknown; -1 on any other failure.
int req_rename_dir(const DirIds& dir, const wchar_t* new_name, const SeenPlace* seen = nullptr);
int req_rename_file(const FileIds& file, const wchar_t* new_name, const SeenPlace* seen = nullptr);

// Moves (and renames) into new_parent; *moved gets the ids the server reports.
// 0; kChangeOutcomeUnknown; -5 on any other failure (req_move_file also
// prints the reply's err_code).
int req_move_dir(const DirIds& dir, const DirIds& new_parent, const wchar_t* new_name,
                 DirIds* moved, const SeenPlace* seen = nullptr);
int req_move_file(const FileIds& file, const DirIds& new_parent, const wchar_t* new_name,
                  FileIds* moved, const SeenPlace* seen = nullptr);

// One page of the recycle bin (entries index .. index + num - 1, most
// recently deleted first), the whole reply. 0; -1 on any failure.
int req_show_recyclebin(int32_t index, int32_t num, comm_web2vs::ReplyShowRecyclebin* reply);

// Makes a deleted file or directory live again: into new_parent under
// new_name when new_parent is set (an empty or null name keeps the old one),
// else back into its old parent. 0; -183 when a live entry holds the name
// there; -3 when that directory is missing or deleted; -2 when the entry is
// unknown or not deleted; -1450 on any other failure. A server that restores
// only into the old parent (it does not know the place fields) is followed by
// a move to the place asked for; when that move fails the entry stays live in
// its old parent and the result is -1450. deletionActionId (0: any) names the
// deletion the bin listed: one of the same entry made later (it was restored
// and deleted again) is not restored (-2).
int req_restore_file(const FileIds& file, const DirIds* new_parent, const wchar_t* new_name,
                     int64_t deletionActionId);
int req_restore_dir(const DirIds& dir, const DirIds* new_parent, const wchar_t* new_name, int64_t deletionActionId);

// Bytes the user stores; *used is left unchanged when the server lists no
// such entry. 0; -1450 on any failure.
int req_used_size(int64_t* used);
