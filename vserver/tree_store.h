// The directory tree of every account: directories, files, their versions and
// the recycle bin, kept in the server's database. Each account sees its own
// store root as directory 0; every other identifier is the row's own, never
// reused. Entries of one directory have names unique among its live entries,
// compared without regard to ASCII letter case (files and directories share
// one namespace); deleted entries stay in their directory, marked deleted,
// until they are removed for good.
//
// Every function works inside the caller's transaction on the caller's
// Database, so it may be used from any thread that owns that Database. The
// results are ErrCode values of the message catalogue: 0 (ERR_OK) on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vserver/database.h"

// Special type bit of a one-way root.
constexpr int32_t kOnewayRootType = 2;

// Whose store a request works in.
struct StoreScope {
  int64_t account_id = 0;
  int64_t root_dir_id = 0;
};

struct DirRecord {
  int64_t id = 0;         // as the clients see it: 0 for the store root
  int64_t parent_id = 0;  // as the clients see it; 0 for the store root itself
  std::string name;
  int32_t special_type = 0;
  double create_time = 0;
  double change_time = 0;
  bool deleted = false;
  int64_t action_id = 0;
};

struct FileRecord {
  int64_t id = 0;
  int64_t dir_id = 0;  // the parent, as the clients see it
  std::string name;
  int32_t vercode = 0;  // of the latest version
  int64_t size = 0;     // of the latest version
  std::string hash;     // 20 raw bytes, of the latest version
  double version_time = 0;
  double create_time = 0;
  bool deleted = false;
  int64_t action_id = 0;
  bool has_modify_time = false;  // a client set the file's modification time
  double modify_time = 0;
};

// The time a listing shows for a file: the modification time its client set,
// else its latest version's registration time.
inline double ShownTime(const FileRecord& file) {
  return file.has_modify_time ? file.modify_time : file.version_time;
}

struct VersionRecord {
  int32_t vercode = 0;
  int64_t size = 0;
  std::string hash;
  double create_time = 0;
  int64_t action_id = 0;
};

struct DirListing {
  DirRecord dir;                    // the listed directory itself
  std::vector<DirRecord> dirs;      // live subdirectories, by name
  std::vector<DirRecord> deleted_dirs;
  std::vector<FileRecord> files;    // live files, by name
  std::vector<FileRecord> deleted_files;
};

// Makes the store root of a new account; root_id receives its row id.
int CreateStoreRoot(Database& db, int64_t account_id, double now, int64_t* root_id);

// A directory or file of the scope's store (deleted ones included).
int LookupDir(Database& db, const StoreScope& scope, int64_t dir_id, DirRecord* dir);
int LookupFile(Database& db, const StoreScope& scope, int64_t file_id, FileRecord* file);

int ListDirectory(Database& db, const StoreScope& scope, int64_t dir_id, DirListing* listing);

// The reads of a listing and of a file's history (its file and versions),
// bound before the session is known, so that they run with its check
// (CheckSession's together, which spares them a round trip to a database
// server); once run, they are read with the scope the session gave, which
// they are checked against. A directory can be read so unless it is the
// store root (0), whose row comes with the session. A bind that fails
// leaves the reads empty.
struct ListingReads {
  Statement* lookup = nullptr;
  Statement* dirs = nullptr;
  Statement* files = nullptr;
  std::vector<Statement*> All() const { return {lookup, dirs, files}; }
};
bool BindListingAhead(Database& db, int64_t dir_id, ListingReads* reads);
int ReadListing(const StoreScope& scope, const ListingReads& reads, DirListing* listing);

struct HistoryReads {
  Statement* lookup = nullptr;
  Statement* versions = nullptr;
  std::vector<Statement*> All() const { return {lookup, versions}; }
};
// The file's versions by vercode; with earlierHolders, also those of the
// deleted files of the account that held its name (without regard to case)
// in its directory, all by time, oldest first.
bool BindHistoryAhead(Database& db, int64_t file_id, bool earlierHolders, HistoryReads* reads);
int ReadHistory(const StoreScope& scope, const HistoryReads& reads, FileRecord* file,
                std::vector<VersionRecord>* versions);

// A directory's modification time follows changes of its entries (added,
// removed, renamed, moved in or out, restored): "now" for the directory row.
bool TouchDir(Database& db, int64_t dir_row);

int CreateDirectory(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name,
                    int32_t special_type, double now, DirRecord* created);

// ERR_OK when no live entry of the parent holds name (without regard to
// case), ERR_NAME_CONFLICT when one does; the parent's own refusals as
// RegisterVersion gives them.
int CheckNameFree(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name);

// ERR_OK when the file (directory) a client names is still the live entry
// under name in the client's directory parent_id, where the client saw it;
// else ERR_NO_FILE (ERR_NO_DIR): another client has moved it away, renamed,
// replaced or removed it since.
int CheckFileSeenAt(Database& db, const StoreScope& scope, int64_t file_id, int64_t parent_id,
                    const std::string& name);
int CheckDirSeenAt(Database& db, const StoreScope& scope, int64_t dir_id, int64_t parent_id,
                   const std::string& name);

// Adds a version to the live file of that name in the parent, or creates the
// file when the name is new there. The caller has checked the content.
// modify_time, when given, is the file's modification time as its client set
// it; given with the latest version's size and digest, only the time changes
// (no version is added). Adding or creating a file makes the parent's
// modification time now, as every change of a directory's entries does.
int RegisterVersion(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name,
                    int64_t size, const std::string& hash, double now, FileRecord* file,
                    const double* modify_time = nullptr);

// One registration of RegisterVersionsInOneCall, for the account of a
// session: RegisterVersion's arguments.
struct Registration {
  std::string session_digest;  // TokenDigest (sessions.h) of the requester's token
  bool content_ok = false;     // false: only the session is checked
  int64_t parent_id = 0;
  std::string name;
  int64_t size = 0;
  std::string hash;
  std::optional<double> modify_time;
};

enum class JointRegistration {
  kDone,       // every result stands
  kSwept,      // a content sweep removed files since `sweeps` was read; nothing is done
  kNoSession,  // some token has no valid stored session; nothing is done
  kFailed,     // the call failed; the caller undoes it (its savepoint)
};

// PostgreSQL only: in one call to the database, the check of each
// registration's session (as CheckSession's, sessions.h) and, when every one
// holds, for each in order whose content is there, RegisterVersion in the
// session's account. (*rcs)[i] and (*files)[i] receive the i-th result
// (ERR_OK alone when only the session was checked).
//
// A content looked at before the write lock may have been removed since by a
// content sweep: `sweeps` is the store's count of sweeps (ReadSweepCount)
// as read before the contents were looked at, and unless the call finds it
// unchanged and even (LookedAheadStands), nothing is done. *sweeps_now
// receives the count the call saw.
JointRegistration RegisterVersionsInOneCall(Database& db, int64_t sweeps, const std::vector<Registration>& registrations,
                                            double now, std::vector<int>* rcs, std::vector<FileRecord>* files,
                                            int64_t* sweeps_now);

// The store's count of content sweeps, which lets registrations look at
// their contents before they take the write lock. A sweep makes the count odd
// in a transaction of its own, committed before it removes a file
// (BeginContentRemoval), and even again once it removes no more
// (EndContentRemoval); a sweep that dies between the two leaves it odd until
// ClearDeadSweepsMark (content_sweep.h) finds no sweep running. A content found in place while the count read c is
// still in place inside a later write transaction that reads c again when c
// is even: no sweep has removed a file in between, not even one whose own
// transaction was lost after the removal.
// Both only with the sweep lock held (Database::HoldsSweepLock).
bool BeginContentRemoval(Database& db);
bool EndContentRemoval(Database& db);
bool ReadSweepCount(Database& db, int64_t* count);
inline bool LookedAheadStands(int64_t seen, int64_t now) { return seen == now && seen >= 0 && seen % 2 == 0; }
// The count to give RegisterVersionsInOneCall for a count seen: an odd one
// (or none yet, -1) as no count the store holds, so the call learns the
// count and does nothing.
inline int64_t SweepCountToOffer(int64_t seen) { return seen >= 0 && seen % 2 == 0 ? seen : -1; }

// Into the recycle bin, or removed for good when permanent (which also
// empties a deleted entry out of the bin). A directory with live entries is
// refused either way.
int DeleteFile(Database& db, const StoreScope& scope, int64_t file_id, bool permanent);
int DeleteDir(Database& db, const StoreScope& scope, int64_t dir_id, bool permanent);

// A rename keeps the parent and refuses a name that a live sibling holds.
int RenameFile(Database& db, const StoreScope& scope, int64_t file_id, const std::string& name,
               FileRecord* renamed);
int RenameDir(Database& db, const StoreScope& scope, int64_t dir_id, const std::string& name,
              DirRecord* renamed);

// A move may also rename (an empty name keeps the old one). A live sibling of
// the same kind under the new name is replaced: it goes to the recycle bin
// (a directory only when it has no live entries); one of the other kind
// refuses the move.
int MoveFile(Database& db, const StoreScope& scope, int64_t file_id, int64_t new_parent_id,
             const std::string& name, FileRecord* moved);
int MoveDir(Database& db, const StoreScope& scope, int64_t dir_id, int64_t new_parent_id,
            const std::string& name, DirRecord* moved);

// Bytes of the latest versions of the account's files that are not removed
// for good (the recycle bin still holds its files), and how many files.
int UsedBytes(Database& db, const StoreScope& scope, int64_t* bytes, int64_t* file_count);
