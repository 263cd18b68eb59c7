/*
 * Keeps the directories, files, versions and action counter of the stores as database rows, and
 * turns refusals into ErrCodes. A client's directory identifier is turned into a row identifier,
 * the row is looked up together with its owner, and the name is checked in the target directory;
 * then a change takes an action number, writes its rows and stamps the directories it touches.
 * Except for the sweep count, nothing here opens a transaction: a change takes several statements,
 * and an error can come after some have run, so the caller's transaction must cover them all and
 * be dropped on an error.
 */
#include "vserver/tree_store.h"

#include "protocol/errcode.pb.h"
#include "vserver/postgres_dialect.h"
#include "vserver/wall_clock.h"

using namespace comm_version;

namespace {

// ReadDir takes these columns by position, 0 to 7, and BindDirLookup adds the owner after them as
// column 8. A column added here moves the owner, so all three places change together.
const char kDirColumns[] = "id, parent_id, name, special_type, create_time, change_time, deleted, action_id";
// The same contract for ReadFile, with positions 0 to 10 and the owner at 11.
// RegisterVersionInOneCall selects its o_ columns in this order too, so that ReadFile can read
// them.
const char kFileColumns[] =
    "id, dir_id, name, latest_vercode, size, hash, version_time, create_time, deleted, action_id, modify_time";

// With the root in row 57, row 57 becomes 0 and row 58 stays 58.
int64_t ToClientId(const StoreScope& scope, int64_t row_id) { return row_id == scope.root_dir_id ? 0 : row_id; }

// The root's own row number passes through unchanged, so 0 and 57 both lead to row 57. Checks for
// the root therefore compare row identifiers, not the client's 0.
int64_t ToRowId(const StoreScope& scope, int64_t client_id) { return client_id == 0 ? scope.root_dir_id : client_id; }

DirRecord ReadDir(const StoreScope& scope, const Statement& row) {
  DirRecord dir;
  dir.id = ToClientId(scope, row.Int(0));
  // Only a store's root has no parent. It shows parent 0, and so do the entries directly under the
  // root, so parent 0 alone does not tell them apart.
  dir.parent_id = row.IsNull(1) ? 0 : ToClientId(scope, row.Int(1));
  dir.name = row.Text(2);
  dir.special_type = static_cast<int32_t>(row.Int(3));
  dir.create_time = row.Real(4);
  dir.change_time = row.Real(5);
  dir.deleted = row.Int(6) != 0;
  dir.action_id = row.Int(7);
  return dir;
}

FileRecord ReadFile(const StoreScope& scope, const Statement& row) {
  FileRecord file;
  file.id = row.Int(0);
  file.dir_id = ToClientId(scope, row.Int(1));
  file.name = row.Text(2);
  file.vercode = static_cast<int32_t>(row.Int(3));
  file.size = row.Int(4);
  file.hash = row.Blob(5);
  file.version_time = row.Real(6);
  file.create_time = row.Real(7);
  file.deleted = row.Int(8) != 0;
  file.action_id = row.Int(9);
  // A file registered without a modification time holds null. The flag keeps that apart from a
  // real time of 0.
  file.has_modify_time = !row.IsNull(10);
  file.modify_time = file.has_modify_time ? row.Real(10) : 0;
  return file;
}

}  // namespace

// Takes the wall clock itself, not the time a caller passes as now, so a new entry's create_time
// and its directory's change_time can differ slightly.
bool TouchDir(Database& db, int64_t dir_row) {
  Statement* update = db.Prepare("UPDATE dirs SET change_time = ? WHERE id = ?");
  if (!update) return false;
  update->Bind(1, WallSeconds());
  update->Bind(2, dir_row);
  return update->Run();
}

namespace {

// The same for the directory that holds a row of table ("files" or "dirs").
bool TouchParentOf(Database& db, const char* table, int64_t row_id) {
  // The table's name becomes part of the SQL text, so it must be one of the two literals. The
  // directory is found through the entry's own row: callers run this while that row still exists
  // and still names the directory meant. For a root the subquery gives null and no row is changed.
  const char* parent = std::string(table) == "files" ? "dir_id" : "parent_id";
  Statement* update = db.Prepare(std::string("UPDATE dirs SET change_time = ? WHERE id = (SELECT ") + parent +
                                 " FROM " + table + " WHERE id = ?)");
  if (!update) return false;
  update->Bind(1, WallSeconds());
  update->Bind(2, row_id);
  return update->Run();
}

// The next number of the store-wide action counter, which stamps every change.
bool NextActionId(Database& db, int64_t* action_id) {
  // Raising and reading the counter is one statement, so no other number can come between: a
  // stored 41 becomes 42 and 42 is returned. Callers ask for it after their checks, so a refused
  // request uses no number.
  Statement* bump = db.Prepare("UPDATE counters SET value = value + 1 WHERE name = 'action' RETURNING value");
  if (!bump || bump->Step() != kStepRow) return false;
  *action_id = bump->Int(0);
  bump->Reset();
  return true;
}

// The lookup of a directory's row and its owner, bound to run.
Statement* BindDirLookup(Database& db, int64_t row_id) {
  // A failed Prepare is passed on as null, which callers check before they read. The row is not
  // filtered by account here; ReadOwnedRow compares the owner afterwards.
  Statement* query = db.Prepare(std::string("SELECT ") + kDirColumns + ", account_id FROM dirs WHERE id = ?");
  if (query) query->Bind(1, row_id);
  return query;
}

// The lookup of a file's row and its owner, bound to run.
Statement* BindFileLookup(Database& db, int64_t file_id) {
  Statement* query = db.Prepare(std::string("SELECT ") + kFileColumns + ", account_id FROM files WHERE id = ?");
  if (query) query->Bind(1, file_id);
  return query;
}

// Reads the row of a lookup bound by BindDirLookup or BindFileLookup: the
// record (read by read) when the scope's account owns the row, which has
// its owner in column owner. Another account's row answers as a missing
// one (missing): its identifier tells the caller nothing about other stores.
template <typename Record, typename Reader>
int ReadOwnedRow(const StoreScope& scope, Statement* query, int owner, int missing, Reader read, Record* record) {
  // The three ways a step can end are kept apart: no row is the caller's missing code, a row goes
  // on to the owner check, and anything else is a storage error.
  int rc = query->Step();
  if (rc == kStepDone) return missing;
  if (rc != kStepRow) return ERR_SYS_ERROR;
  // The owner is compared before the record is filled, so *record stays untouched when the row is
  // another account's.
  if (query->Int(owner) != scope.account_id) {
    query->Reset();
    return missing;
  }
  *record = read(scope, *query);
  query->Reset();
  return ERR_OK;
}

// 8 is the position of account_id, right after the eight columns of kDirColumns.
int ReadDirLookup(const StoreScope& scope, Statement* query, DirRecord* dir) {
  return ReadOwnedRow(scope, query, 8, ERR_NO_DIR, ReadDir, dir);
}

// 11 is the position of account_id, right after the eleven columns of kFileColumns.
int ReadFileLookup(const StoreScope& scope, Statement* query, FileRecord* file) {
  return ReadOwnedRow(scope, query, 11, ERR_NO_FILE, ReadFile, file);
}

// Finds the row of a directory, owned by the scope's account.
int FindDirRow(Database& db, const StoreScope& scope, int64_t client_id, DirRecord* dir, int64_t* row_id) {
  int64_t id = ToRowId(scope, client_id);
  Statement* query = BindDirLookup(db, id);
  if (!query) return ERR_SYS_ERROR;
  int rc = ReadDirLookup(scope, query, dir);
  // row_id may be null when only the record is wanted, and it is set only on success. Deleted
  // directories are found as well; the callers look at the record's flag.
  if (rc == ERR_OK && row_id) *row_id = id;
  return rc;
}

// File identifiers need no translation: 0 stands for a directory only.
int FindFileRow(Database& db, const StoreScope& scope, int64_t file_id, FileRecord* file) {
  Statement* query = BindFileLookup(db, file_id);
  return query ? ReadFileLookup(scope, query, file) : ERR_SYS_ERROR;
}

// The live entry holding name in the directory row, if any: kind 'd' or 'f'.
struct Sibling {
  // 0 means that the name is free; id has a meaning only when kind is set.
  char kind = 0;
  int64_t id = 0;
};

// In one statement (one round trip to a database server): the live
// directory that may receive `name`, and the live entry that holds the name
// there, if any.
int FindLiveParentAndSibling(Database& db, const StoreScope& scope, int64_t client_id, const std::string& name,
                             int64_t* row_id, Sibling* sibling) {
  *sibling = Sibling();
  // The outer row is the parent itself, so an existing parent gives a row even when nothing holds
  // the name, and the two subqueries are then null. Names compare without case: "Readme" is taken
  // when "README" is there. Deleted entries do not hold their names.
  Statement* query = db.Prepare(
      "SELECT p.account_id, p.deleted, "
      "(SELECT id FROM dirs WHERE parent_id = ?1 AND deleted = 0 AND name = ?2 COLLATE NOCASE LIMIT 1), "
      "(SELECT id FROM files WHERE dir_id = ?1 AND deleted = 0 AND name = ?2 COLLATE NOCASE LIMIT 1) "
      "FROM dirs p WHERE p.id = ?1");
  if (!query) return ERR_SYS_ERROR;
  const int64_t id = ToRowId(scope, client_id);
  query->Bind(1, id);
  query->Bind(2, name);
  const int rc = query->Step();
  if (rc == kStepDone) return ERR_PARENT_DIR_NOT_EXISTS;
  if (rc != kStepRow) return ERR_SYS_ERROR;
  // Another account's directory answers as a missing one.
  const bool owned = query->Int(0) == scope.account_id;
  const bool deleted = query->Int(1) != 0;
  // A directory is reported before a file. The changes in this file refuse a name that a live
  // entry of the other kind holds, so at most one of the two is expected.
  if (!query->IsNull(2)) {
    *sibling = {'d', query->Int(2)};
  } else if (!query->IsNull(3)) {
    *sibling = {'f', query->Int(3)};
  }
  query->Reset();
  // The subqueries ran in the other account's directory, so what they found is cleared before the
  // refusal.
  if (!owned) {
    *sibling = Sibling();
    return ERR_PARENT_DIR_NOT_EXISTS;
  }
  // *row_id stays unset on this refusal while *sibling may be filled, so both are to be used only
  // after ERR_OK.
  if (deleted) return ERR_PARENT_DIR_HAD_DELETED;
  *row_id = id;
  return ERR_OK;
}

// -1 on a storage error.
int HasLiveEntries(Database& db, int64_t dir_row) {
  // Looks at direct children only, and that is enough: a directory goes to the recycle bin only
  // without live entries, and FindLiveParentAndSibling refuses a deleted one as a parent, so
  // nothing live lies below a deleted child. A directory holding nothing but deleted entries
  // counts as empty.
  Statement* query = db.Prepare(
      "SELECT EXISTS(SELECT 1 FROM dirs WHERE parent_id = ?1 AND deleted = 0) "
      "OR EXISTS(SELECT 1 FROM files WHERE dir_id = ?1 AND deleted = 0)");
  if (!query) return -1;
  query->Bind(1, dir_row);
  if (query->Step() != kStepRow) return -1;
  int result = query->Int(0) != 0 ? 1 : 0;
  query->Reset();
  return result;
}

// Into the recycle bin. The entry keeps its times, so the bin shows when its
// content last changed; the action stamp records the deletion.
bool MarkDeleted(Database& db, const char* table, int64_t row_id, int64_t action_id) {
  // The table's name goes into the SQL text, as in TouchParentOf. The row keeps its directory and
  // name, so the bin still shows where it was, and the directory can be found to be stamped.
  Statement* update = db.Prepare(std::string("UPDATE ") + table + " SET deleted = 1, action_id = ? WHERE id = ?");
  if (!update) return false;
  update->Bind(1, action_id);
  update->Bind(2, row_id);
  return update->Run() && TouchParentOf(db, table, row_id);
}

// Removes rows only; the content that the hashes stand for is not touched here. The versions go
// first, and the file's row stays if their removal fails.
bool RemoveFileRows(Database& db, int64_t file_id) {
  Statement* versions = db.Prepare("DELETE FROM versions WHERE file_id = ?");
  Statement* files = db.Prepare("DELETE FROM files WHERE id = ?");
  if (!versions || !files) return false;
  versions->Bind(1, file_id);
  files->Bind(1, file_id);
  return versions->Run() && files->Run();
}

// The walk down takes deleted directories as well as live ones, starting with dir_row itself. Each
// statement works out the subtree anew from dirs, so the order matters. With directory 11 inside
// 10, removing the dirs rows first would leave a walk from 10 with only 10 itself, and the files
// in 11 would stay. In the same way the versions are found through files and must go before them.
bool RemoveDirTree(Database& db, int64_t dir_row) {
  const char* subtree =
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT d.id FROM dirs d JOIN sub ON d.parent_id = sub.id) ";
  Statement* versions = db.Prepare(std::string(subtree) +
                                   "DELETE FROM versions WHERE file_id IN "
                                   "(SELECT f.id FROM files f WHERE f.dir_id IN (SELECT id FROM sub))");
  Statement* files = db.Prepare(std::string(subtree) + "DELETE FROM files WHERE dir_id IN (SELECT id FROM sub)");
  Statement* dirs = db.Prepare(std::string(subtree) + "DELETE FROM dirs WHERE id IN (SELECT id FROM sub)");
  if (!versions || !files || !dirs) return false;
  versions->Bind(1, dir_row);
  files->Bind(1, dir_row);
  dirs->Bind(1, dir_row);
  return versions->Run() && files->Run() && dirs->Run();
}

}  // namespace

int CreateStoreRoot(Database& db, int64_t account_id, double now, int64_t* root_id) {
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  // A root is the one directory without a parent, so CreateDirectory, which needs a live parent,
  // cannot make it. Its identifier is what a StoreScope carries as root_dir_id.
  Statement* insert = db.Prepare(
      "INSERT INTO dirs(account_id, parent_id, name, special_type, create_time, change_time, action_id) "
      "VALUES(?, NULL, '', 0, ?, ?, ?) RETURNING id");
  if (!insert) return ERR_SYS_ERROR;
  insert->Bind(1, account_id);
  insert->Bind(2, now);
  insert->Bind(3, now);
  insert->Bind(4, action_id);
  if (insert->Step() != kStepRow) return ERR_SYS_ERROR;
  *root_id = insert->Int(0);
  insert->Reset();
  return ERR_OK;
}

// dir_id 0 gives the root. A directory in the recycle bin is found too, with deleted set.
int LookupDir(Database& db, const StoreScope& scope, int64_t dir_id, DirRecord* dir) {
  return FindDirRow(db, scope, dir_id, dir, nullptr);
}

// A file in the recycle bin is found too, with deleted set.
int LookupFile(Database& db, const StoreScope& scope, int64_t file_id, FileRecord* file) {
  return FindFileRow(db, scope, file_id, file);
}

namespace {

// Only binds the three statements and steps none, so that they can be sent together before the
// first result is read.
bool BindListing(Database& db, int64_t row_id, ListingReads* reads) {
  reads->lookup = BindDirLookup(db, row_id);
  // Ordered as the index on (parent, deleted, name) holds them, so no sort
  // is needed: live entries first, each part by name.
  reads->dirs = db.Prepare(std::string("SELECT ") + kDirColumns +
                           " FROM dirs WHERE parent_id = ? ORDER BY deleted, name COLLATE NOCASE, id");
  reads->files = db.Prepare(std::string("SELECT ") + kFileColumns +
                            " FROM files WHERE dir_id = ? ORDER BY deleted, name COLLATE NOCASE, id");
  // All or nothing: after a failure no statement pointer is left in reads for a caller to use by
  // mistake.
  if (!reads->lookup || !reads->dirs || !reads->files) {
    *reads = ListingReads();
    return false;
  }
  reads->dirs->Bind(1, row_id);
  reads->files->Bind(1, row_id);
  return true;
}

}  // namespace

// Used before the account is known, so there is no scope to turn 0 into the root's row, and a
// listing of 0 is declined. Any other identifier is its own row number. Whose directory it is gets
// checked later, in ReadListing.
bool BindListingAhead(Database& db, int64_t dir_id, ListingReads* reads) {
  return dir_id != 0 && BindListing(db, dir_id, reads);
}

// Takes statements bound by BindListing or BindListingAhead, in a fixed order: the lookup decides
// first, and on a refusal no entry is read into the listing.
int ReadListing(const StoreScope& scope, const ListingReads& reads, DirListing* listing) {
  // The entries count only when the directory is the account's.
  int rc = ReadDirLookup(scope, reads.lookup, &listing->dir);
  if (rc != ERR_OK) return rc;
  // Live and deleted entries come in one result and are split here; each part keeps the order by
  // name that the query gave it.
  while ((rc = reads.dirs->Step()) == kStepRow) {
    DirRecord child = ReadDir(scope, *reads.dirs);
    (child.deleted ? listing->deleted_dirs : listing->dirs).push_back(std::move(child));
  }
  if (rc != kStepDone) return ERR_SYS_ERROR;
  while ((rc = reads.files->Step()) == kStepRow) {
    FileRecord child = ReadFile(scope, *reads.files);
    (child.deleted ? listing->deleted_files : listing->files).push_back(std::move(child));
  }
  return rc == kStepDone ? ERR_OK : ERR_SYS_ERROR;
}

// The entries are asked for together with the owner check, not after it; ReadListing drops them
// unread when the directory is refused.
int ListDirectory(Database& db, const StoreScope& scope, int64_t dir_id, DirListing* listing) {
  ListingReads reads;
  if (!BindListing(db, ToRowId(scope, dir_id), &reads) || !db.RunTogether(reads.All())) return ERR_SYS_ERROR;
  return ReadListing(scope, reads, listing);
}

// With earlierHolders the history also takes in the deleted files that had the same name in the
// same directory. If "a.txt" is file 9 and a deleted "A.TXT" there is file 4, the versions of both
// are returned. Version codes start at 1 in each file, so they cannot order the joined list; time
// does, and the action number settles equal times. One file's history is ordered by its codes
// alone. The owner is not checked until ReadHistory.
bool BindHistoryAhead(Database& db, int64_t file_id, bool earlierHolders, HistoryReads* reads) {
  reads->lookup = BindFileLookup(db, file_id);
  reads->versions = db.Prepare(
      earlierHolders
          ? "SELECT vercode, size, hash, create_time, action_id FROM versions WHERE file_id = ?1 "
            "OR file_id IN (SELECT g.id FROM files f JOIN files g ON g.dir_id = f.dir_id "
            "AND g.account_id = f.account_id WHERE f.id = ?1 AND g.deleted = 1 "
            "AND g.name = f.name COLLATE NOCASE) ORDER BY create_time, action_id"
          : "SELECT vercode, size, hash, create_time, action_id FROM versions WHERE file_id = ? ORDER BY vercode");
  if (!reads->lookup || !reads->versions) {
    *reads = HistoryReads();
    return false;
  }
  reads->versions->Bind(1, file_id);
  return true;
}

int ReadHistory(const StoreScope& scope, const HistoryReads& reads, FileRecord* file,
                std::vector<VersionRecord>* versions) {
  // The owner check comes before the versions are stepped, since their query names only the file
  // and not the account.
  int rc = ReadFileLookup(scope, reads.lookup, file);
  if (rc != ERR_OK) return rc;
  Statement* query = reads.versions;
  // Versions are appended, so the caller passes an empty vector to get just this history.
  while ((rc = query->Step()) == kStepRow) {
    VersionRecord version;
    version.vercode = static_cast<int32_t>(query->Int(0));
    version.size = query->Int(1);
    version.hash = query->Blob(2);
    version.create_time = query->Real(3);
    version.action_id = query->Int(4);
    versions->push_back(std::move(version));
  }
  return rc == kStepDone ? ERR_OK : ERR_SYS_ERROR;
}

int CreateDirectory(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name,
                    int32_t special_type, double now, DirRecord* created) {
  int64_t parent_row;
  Sibling sibling;
  int rc = FindLiveParentAndSibling(db, scope, parent_id, name, &parent_row, &sibling);
  if (rc != ERR_OK) return rc;
  // A live file blocks the name as well as a live directory does. Deleted holders do not, so a
  // name can be used again after a deletion.
  if (sibling.kind) return ERR_NAME_CONFLICT;
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  Statement* insert = db.Prepare(
      "INSERT INTO dirs(account_id, parent_id, name, special_type, create_time, change_time, action_id) "
      "VALUES(?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (!insert) return ERR_SYS_ERROR;
  insert->Bind(1, scope.account_id);
  insert->Bind(2, parent_row);
  insert->Bind(3, name);
  insert->Bind(4, static_cast<int64_t>(special_type));
  insert->Bind(5, now);
  insert->Bind(6, now);
  insert->Bind(7, action_id);
  if (insert->Step() != kStepRow) return ERR_SYS_ERROR;
  int64_t made = insert->Int(0);
  insert->Reset();
  if (!TouchDir(db, parent_row)) return ERR_SYS_ERROR;
  // The new row is read back by its row number. It is not the root, so ToRowId leaves the number
  // as it is.
  return FindDirRow(db, scope, made, created, nullptr);
}

namespace {

// Binds a modification time, or null when none was given.
void BindModifyTime(Statement* statement, int index, const double* modify_time) {
  if (modify_time != nullptr) {
    statement->Bind(index, *modify_time);
  } else {
    statement->BindNull(index);
  }
}

// A row of register_version (or register_versions): the file's columns, then
// the outcome, which becomes the ErrCode.
int ReadRegistration(const StoreScope& scope, const Statement& row, FileRecord* file) {
  // The outcome stands at position 11, after the file's eleven columns. *file is written only for
  // "ok", and an outcome unknown here counts as a system error.
  const std::string outcome = row.Text(11);
  if (outcome == "ok") {
    *file = ReadFile(scope, row);
    return ERR_OK;
  }
  if (outcome == "no parent") return ERR_PARENT_DIR_NOT_EXISTS;
  if (outcome == "parent deleted") return ERR_PARENT_DIR_HAD_DELETED;
  if (outcome == "name taken") return ERR_NAME_CONFLICT;
  return ERR_SYS_ERROR;
}

// RegisterVersion on PostgreSQL: the stored function register_version (the
// PostgreSQL layout) takes the same steps in one call. It answers with the
// file's row and an outcome.
int RegisterVersionInOneCall(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name,
                             int64_t size, const std::string& hash, double now, FileRecord* file,
                             const double* modify_time) {
  Statement* call = db.Prepare(
      "SELECT o_id, o_dir_id, o_name, o_vercode, o_size, o_hash, o_version_time, o_create_time, o_deleted, "
      "o_action_id, o_modify_time, o_outcome FROM register_version(?, ?, ?, ?, ?, ?, ?, ?)");
  if (!call) return ERR_SYS_ERROR;
  call->Bind(1, scope.account_id);
  // The parent is passed as a row number. The directory in the answer is one too, and ReadFile
  // turns it back for the client.
  call->Bind(2, ToRowId(scope, parent_id));
  call->Bind(3, name);
  call->Bind(4, size);
  call->BindBlob(5, hash);
  call->Bind(6, now);
  // The wall clock goes along with now because the separate statements use both: now for the file
  // and its version, the clock in TouchDir.
  call->Bind(7, WallSeconds());
  BindModifyTime(call, 8, modify_time);
  if (call->Step() != kStepRow) return ERR_SYS_ERROR;
  int rc = ReadRegistration(scope, *call, file);
  call->Reset();
  return rc;
}

}  // namespace

JointRegistration RegisterVersionsInOneCall(Database& db, int64_t sweeps, const std::vector<Registration>& registrations,
                                            double now, std::vector<int>* rcs, std::vector<FileRecord>* files,
                                            int64_t* sweeps_now) {
  // The result is read by position: 0 to 10 are the file's columns, 11 the outcome, 12 the
  // account's root and 13 the sweep count. The requests travel as one array per field, in which
  // element i of each array belongs to registration i.
  Statement* call = db.Prepare(
      "SELECT * FROM register_versions(?, ?::bytea[], ?::boolean[], ?::bigint[], ?::text[], ?::bigint[], ?::bytea[], "
      "?, ?, ?::float8[])");
  if (!call) return JointRegistration::kFailed;
  std::vector<std::optional<std::string>> digests, contents, parents, names, sizes, hashes, modifies;
  for (const Registration& r : registrations) {
    digests.emplace_back(PostgresByteaText(r.session_digest));
    contents.emplace_back(r.content_ok ? "t" : "f");
    // The parent goes as the client gave it, without ToRowId: there is no scope here, as the
    // accounts are known only from the sessions checked in the call.
    parents.emplace_back(std::to_string(r.parent_id));
    names.emplace_back(r.name);
    sizes.emplace_back(std::to_string(r.size));
    hashes.emplace_back(PostgresByteaText(r.hash));
    // A missing time is added as a null element and not left out, which would shift the times of
    // the later registrations.
    modifies.push_back(r.modify_time ? std::optional<std::string>(PostgresDoubleText(*r.modify_time))
                                     : std::nullopt);
  }
  call->Bind(1, SweepCountToOffer(sweeps));
  call->Bind(2, PostgresArrayLiteral(digests));
  call->Bind(3, PostgresArrayLiteral(contents));
  call->Bind(4, PostgresArrayLiteral(parents));
  call->Bind(5, PostgresArrayLiteral(names));
  call->Bind(6, PostgresArrayLiteral(sizes));
  call->Bind(7, PostgresArrayLiteral(hashes));
  call->Bind(8, now);
  call->Bind(9, WallSeconds());
  call->Bind(10, PostgresArrayLiteral(modifies));
  // Results start as errors, so a registration whose row never comes cannot pass for a success.
  rcs->assign(registrations.size(), ERR_SYS_ERROR);
  files->assign(registrations.size(), FileRecord());
  JointRegistration outcome = JointRegistration::kDone;
  size_t i = 0;
  int step;
  // The step must come before the test of i. For two registrations the third step has to report
  // the end; with the tests swapped the loop would stop with step still at kStepRow, and the check
  // below would take a good call for a failed one. A surplus row is caught the same way.
  while ((step = call->Step()) == kStepRow && i < registrations.size()) {
    const std::string said = call->Text(11);
    // Taken before the outcome is judged, so the caller also gets the current count when the
    // answer is "swept".
    if (!call->IsNull(13)) *sweeps_now = call->Int(13);
    // These two outcomes speak for the whole call, not for one registration, so the remaining rows
    // are not read.
    if (said == "swept" || said == "no session") {
      outcome = said == "swept" ? JointRegistration::kSwept : JointRegistration::kNoSession;
      break;
    }
    // A "session" row gives ERR_OK but leaves files[i] as the empty record, so ERR_OK alone does
    // not show that a file was read. For the other rows a scope with account 0 will do, because
    // ReadFile uses only the root from it.
    if (said == "session") {
      (*rcs)[i] = ERR_OK;
    } else {
      // The file's directory is shown as the client knows it: the account's
      // root as 0.
      StoreScope scope{0, call->Int(12)};
      (*rcs)[i] = ReadRegistration(scope, *call, &(*files)[i]);
    }
    ++i;
  }
  call->Reset();
  if (outcome != JointRegistration::kDone) return outcome;
  // Rows and registrations are matched by their order, so too few or too many rows make all the
  // results doubtful.
  if (step != kStepDone || i != registrations.size()) return JointRegistration::kFailed;
  return JointRegistration::kDone;
}

namespace {

// Sets the sweep count in a write transaction of its own, committed, when
// the sweep lock is still the caller's.
bool StepSweepCount(Database& db, const char* next) {
  Transaction transaction(db, TransactionKind::kWrite);
  // The lock is asked about inside the transaction, before the count is touched; a caller that has
  // lost it changes nothing.
  if (!transaction.began() || !db.HoldsSweepLock()) return false;
  Statement* count = db.Prepare(std::string("UPDATE counters SET value = ") + next + " WHERE name = 'sweeps'");
  // A missing counter row would let the update run and change nothing, so exactly one changed row
  // is required before the commit.
  return count && count->Run() && db.Changes() == 1 && transaction.Commit();
}

}  // namespace

// The next odd count, and the next even one.
bool BeginContentRemoval(Database& db) { return StepSweepCount(db, "value + 1 + value % 2"); }
// An odd count means that a removal is under way. From 4, the beginning writes 4 + 1 + 0 = 5 and
// the end 5 + 1 = 6. If a removal stopped at 5, the next beginning writes 5 + 1 + 1 = 7: still
// odd, yet different from before, so a count read earlier does not match. Ending at an even 6
// leaves 6.
bool EndContentRemoval(Database& db) { return StepSweepCount(db, "value + value % 2"); }

// A missing counter row is reported as a failure, not as a count of 0; *count is then unchanged.
bool ReadSweepCount(Database& db, int64_t* count) {
  Statement* query = db.Prepare("SELECT value FROM counters WHERE name = 'sweeps'");
  if (!query || query->Step() != kStepRow) return false;
  *count = query->Int(0);
  query->Reset();
  return true;
}

int CheckNameFree(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name) {
  int64_t parent_row;
  Sibling sibling;
  const int rc = FindLiveParentAndSibling(db, scope, parent_id, name, &parent_row, &sibling);
  if (rc != ERR_OK) return rc;
  // Stricter than RegisterVersion, which takes a live file under the name as the one to give a new
  // version.
  return sibling.kind == 0 ? ERR_OK : ERR_NAME_CONFLICT;
}

namespace {

// Whether the live entry under name in the client's directory parent_id is
// the entry of kind ('d' or 'f') and row id; missing when it is not, or the
// directory is gone.
int CheckSeenAt(Database& db, const StoreScope& scope, char kind, int64_t row_id, int64_t parent_id,
                const std::string& name, int missing) {
  int64_t parent_row;
  Sibling sibling;
  const int rc = FindLiveParentAndSibling(db, scope, parent_id, name, &parent_row, &sibling);
  // A storage error is passed on as it is. The other refusals, such as a deleted parent, all
  // become the missing code, since in each case the entry is not where the client saw it.
  if (rc == ERR_SYS_ERROR) return rc;
  // The kind is compared along with the number because files and directories are numbered in
  // separate tables, so file 12 and directory 12 can both exist.
  return rc == ERR_OK && sibling.kind == kind && sibling.id == row_id ? ERR_OK : missing;
}

}  // namespace

int CheckFileSeenAt(Database& db, const StoreScope& scope, int64_t file_id, int64_t parent_id,
                    const std::string& name) {
  return CheckSeenAt(db, scope, 'f', file_id, parent_id, name, ERR_NO_FILE);
}

int CheckDirSeenAt(Database& db, const StoreScope& scope, int64_t dir_id, int64_t parent_id,
                   const std::string& name) {
  // The sibling's identifier is a row number, so the client's directory identifier is translated
  // before the two are compared.
  return CheckSeenAt(db, scope, 'd', ToRowId(scope, dir_id), parent_id, name, ERR_NO_DIR);
}

int RegisterVersion(Database& db, const StoreScope& scope, int64_t parent_id, const std::string& name,
                    int64_t size, const std::string& hash, double now, FileRecord* file,
                    const double* modify_time) {
  // Registrations are most of a store's writes, and on PostgreSQL each
  // statement is a round trip while all writers wait on the write lock.
  if (db.engine() == DatabaseEngine::kPostgres) {
    return RegisterVersionInOneCall(db, scope, parent_id, name, size, hash, now, file, modify_time);
  }
  int64_t parent_row;
  Sibling sibling;
  int rc = FindLiveParentAndSibling(db, scope, parent_id, name, &parent_row, &sibling);
  if (rc != ERR_OK) return rc;
  // A live file under the name is not a conflict here: it receives the new version. Only a
  // directory stands in the way.
  if (sibling.kind == 'd') return ERR_NAME_CONFLICT;
  int64_t action_id;
  // One number stamps both the file's row and its version row, or just the file's row when only
  // the time changes.
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;

  // Without a modification time this comparison is skipped, and the same bytes registered again
  // become a new version. With one, a file at version 3 whose size and hash match stays at version
  // 3 and gets no version row; its action number still moves on, so the change can be noticed.
  if (sibling.kind == 'f' && modify_time != nullptr) {
    // The latest version's bytes with a time: only the time changes.
    FileRecord current;
    rc = FindFileRow(db, scope, sibling.id, &current);
    if (rc != ERR_OK) return rc;
    if (current.size == size && current.hash == hash) {
      Statement* touch = db.Prepare("UPDATE files SET modify_time = ?, action_id = ? WHERE id = ?");
      if (!touch) return ERR_SYS_ERROR;
      touch->Bind(1, *modify_time);
      touch->Bind(2, action_id);
      touch->Bind(3, sibling.id);
      if (!touch->Run()) return ERR_SYS_ERROR;
      return FindFileRow(db, scope, sibling.id, file);
    }
  }

  if (sibling.kind == 'f') {
    // The database raises the code itself and returns the row, so 3 becomes 4 in one statement and
    // the version row below uses that same 4. The directory's change_time is left alone, as its
    // set of entries is the same.
    Statement* bump = db.Prepare(
        std::string("UPDATE files SET latest_vercode = latest_vercode + 1, size = ?, hash = ?, version_time = ?, "
                    "action_id = ?, modify_time = ? WHERE id = ? RETURNING ") +
        kFileColumns);
    if (!bump) return ERR_SYS_ERROR;
    bump->Bind(1, size);
    bump->BindBlob(2, hash);
    bump->Bind(3, now);
    bump->Bind(4, action_id);
    // Null here clears a time kept from the previous version, which would not belong to the new
    // bytes.
    BindModifyTime(bump, 5, modify_time);
    bump->Bind(6, sibling.id);
    if (bump->Step() != kStepRow) return ERR_SYS_ERROR;
    *file = ReadFile(scope, *bump);
    bump->Reset();
  } else {
    // A deleted file of the same name is not revived: the name gets a new row that starts at
    // version 1, while the old one keeps its versions in the bin. BindHistoryAhead can join the
    // two histories.
    Statement* insert = db.Prepare(
        std::string("INSERT INTO files(account_id, dir_id, name, latest_vercode, size, hash, version_time, "
                    "create_time, action_id, modify_time) VALUES(?, ?, ?, 1, ?, ?, ?, ?, ?, ?) RETURNING ") +
        kFileColumns);
    if (!insert) return ERR_SYS_ERROR;
    insert->Bind(1, scope.account_id);
    insert->Bind(2, parent_row);
    insert->Bind(3, name);
    insert->Bind(4, size);
    insert->BindBlob(5, hash);
    insert->Bind(6, now);
    insert->Bind(7, now);
    insert->Bind(8, action_id);
    BindModifyTime(insert, 9, modify_time);
    if (insert->Step() != kStepRow) return ERR_SYS_ERROR;
    *file = ReadFile(scope, *insert);
    insert->Reset();
    // Only a new entry changes the directory, so this is not done for a new version of a file
    // already there.
    if (!TouchDir(db, parent_row)) return ERR_SYS_ERROR;
  }
  // The version row changes nothing of the file's row read back above.
  Statement* version = db.Prepare(
      "INSERT INTO versions(file_id, vercode, size, hash, create_time, action_id) VALUES(?, ?, ?, ?, ?, ?)");
  if (!version) return ERR_SYS_ERROR;
  version->Bind(1, file->id);
  // The code comes from the row just written, which keeps the newest version row equal to the
  // file's latest_vercode.
  version->Bind(2, static_cast<int64_t>(file->vercode));
  version->Bind(3, size);
  version->BindBlob(4, hash);
  version->Bind(5, now);
  version->Bind(6, action_id);
  return version->Run() ? ERR_OK : ERR_SYS_ERROR;
}

int DeleteFile(Database& db, const StoreScope& scope, int64_t file_id, bool permanent) {
  FileRecord file;
  int rc = FindFileRow(db, scope, file_id, &file);
  if (rc != ERR_OK) return rc;
  // The directory is stamped first because TouchParentOf finds it through the file's row, which is
  // gone after the removal. This stands before the check for deleted files, so a file already in
  // the recycle bin can be removed for good.
  if (permanent) return TouchParentOf(db, "files", file_id) && RemoveFileRows(db, file_id) ? ERR_OK : ERR_SYS_ERROR;
  if (file.deleted) return ERR_FILE_HAD_BEEN_DELETED;
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  return MarkDeleted(db, "files", file_id, action_id) ? ERR_OK : ERR_SYS_ERROR;
}

int DeleteDir(Database& db, const StoreScope& scope, int64_t dir_id, bool permanent) {
  DirRecord dir;
  int64_t row_id;
  int rc = FindDirRow(db, scope, dir_id, &dir, &row_id);
  if (rc != ERR_OK) return rc;
  // Compares rows, so the root is refused whether the client named it by 0 or by its row number.
  if (row_id == scope.root_dir_id) return ERR_NO_PERMISSION;
  if (!permanent && dir.deleted) return ERR_DIR_HAD_BEEN_DELETED;
  // Both kinds of deletion need a directory without live entries. Deleted entries do not hinder:
  // they stay below it in the bin, or go with the tree on a permanent deletion.
  int live = HasLiveEntries(db, row_id);
  if (live < 0) return ERR_SYS_ERROR;
  if (live) return ERR_DIR_NOT_EMPTY;
  // Stamps the parent before the removal for the same reason as in DeleteFile.
  if (permanent) return TouchParentOf(db, "dirs", row_id) && RemoveDirTree(db, row_id) ? ERR_OK : ERR_SYS_ERROR;
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  return MarkDeleted(db, "dirs", row_id, action_id) ? ERR_OK : ERR_SYS_ERROR;
}

namespace {

// Moves (or renames in place) a live file. With replace, a live file under the
// new name goes to the recycle bin first; without it, the name must be free.
int RelocateFile(Database& db, const StoreScope& scope, int64_t file_id, int64_t new_parent_id,
                 const std::string& new_name, bool replace, FileRecord* result) {
  FileRecord file;
  int rc = FindFileRow(db, scope, file_id, &file);
  if (rc != ERR_OK) return rc;
  if (file.deleted) return ERR_FILE_HAD_BEEN_DELETED;
  // An empty new name keeps the present one, so a move need not repeat it.
  const std::string& name = new_name.empty() ? file.name : new_name;
  int64_t parent_row;
  Sibling sibling;
  rc = FindLiveParentAndSibling(db, scope, new_parent_id, name, &parent_row, &sibling);
  if (rc != ERR_OK) return rc;
  // Names compare without case, so renaming "a.txt" to "A.TXT" finds the file itself. That is no
  // conflict, and the file must not be put into the bin as its own replacement.
  bool is_itself = sibling.kind == 'f' && sibling.id == file_id;
  if (sibling.kind == 'd' || (sibling.kind == 'f' && !is_itself && !replace)) return ERR_NAME_CONFLICT;
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  // The replaced file leaves before the other takes its name, so two live files never share it.
  // Both changes carry the same action number.
  if (sibling.kind == 'f' && !is_itself && !MarkDeleted(db, "files", sibling.id, action_id)) return ERR_SYS_ERROR;
  Statement* update = db.Prepare("UPDATE files SET dir_id = ?, name = ?, action_id = ? WHERE id = ?");
  if (!update) return ERR_SYS_ERROR;
  // Must run before the update, while the row still names the old directory. The new one is
  // stamped by TouchDir afterwards; for a rename in place they are the same.
  if (!TouchParentOf(db, "files", file_id)) return ERR_SYS_ERROR;
  update->Bind(1, parent_row);
  update->Bind(2, name);
  update->Bind(3, action_id);
  update->Bind(4, file_id);
  if (!update->Run() || !TouchDir(db, parent_row)) return ERR_SYS_ERROR;
  return FindFileRow(db, scope, file_id, result);
}

// True when the directory row lies at or below ancestor_row; error on a
// storage failure.
int IsAtOrBelow(Database& db, int64_t dir_row, int64_t ancestor_row, bool* below) {
  // Walks from dir_row up through the parents until the root's null parent ends it; the start
  // counts too. With 12 in 11 and 11 in 10, the walk from 12 meets 12, 11 and 10, so 12 is below
  // 10. It ends only in a tree without loops, which RelocateDir preserves by asking here first.
  Statement* query = db.Prepare(
      "WITH RECURSIVE up(id, parent_id) AS (SELECT id, parent_id FROM dirs WHERE id = ?1 "
      "UNION ALL SELECT d.id, d.parent_id FROM dirs d JOIN up ON d.id = up.parent_id) "
      "SELECT EXISTS(SELECT 1 FROM up WHERE id = ?2)");
  if (!query) return ERR_SYS_ERROR;
  query->Bind(1, dir_row);
  query->Bind(2, ancestor_row);
  if (query->Step() != kStepRow) return ERR_SYS_ERROR;
  *below = query->Int(0) != 0;
  query->Reset();
  return ERR_OK;
}

// Takes the same steps as RelocateFile, with three more refusals: the root, a target inside the
// directory itself, and a replaced directory that is not empty.
int RelocateDir(Database& db, const StoreScope& scope, int64_t dir_id, int64_t new_parent_id,
                const std::string& new_name, bool replace, DirRecord* result) {
  DirRecord dir;
  int64_t row_id;
  int rc = FindDirRow(db, scope, dir_id, &dir, &row_id);
  if (rc != ERR_OK) return rc;
  if (row_id == scope.root_dir_id) return ERR_NO_PERMISSION;
  if (dir.deleted) return ERR_DIR_HAD_BEEN_DELETED;
  const std::string& name = new_name.empty() ? dir.name : new_name;
  int64_t parent_row;
  Sibling sibling;
  rc = FindLiveParentAndSibling(db, scope, new_parent_id, name, &parent_row, &sibling);
  if (rc != ERR_OK) return rc;
  bool into_itself = false;
  // Without this check, moving 10 into its descendant 12 would make a loop cut off from the root,
  // and walks up the parents would never end.
  rc = IsAtOrBelow(db, parent_row, row_id, &into_itself);
  if (rc != ERR_OK) return rc;
  if (into_itself) return ERR_MOVE_DIR;
  bool is_itself = sibling.kind == 'd' && sibling.id == row_id;
  // A live file under the name is a conflict even with replace: a directory replaces only a
  // directory.
  if (sibling.kind == 'f' || (sibling.kind == 'd' && !is_itself && !replace)) return ERR_NAME_CONFLICT;
  // The replaced directory goes to the bin under the same condition as in DeleteDir, so no live
  // entry ends up below a deleted directory.
  if (sibling.kind == 'd' && !is_itself) {
    int live = HasLiveEntries(db, sibling.id);
    if (live < 0) return ERR_SYS_ERROR;
    if (live) return ERR_DIR_NOT_EMPTY;
  }
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  if (sibling.kind == 'd' && !is_itself && !MarkDeleted(db, "dirs", sibling.id, action_id)) return ERR_SYS_ERROR;
  Statement* update = db.Prepare("UPDATE dirs SET parent_id = ?, name = ?, action_id = ? WHERE id = ?");
  if (!update) return ERR_SYS_ERROR;
  // Before the update, while the row still names the old parent.
  if (!TouchParentOf(db, "dirs", row_id)) return ERR_SYS_ERROR;
  update->Bind(1, parent_row);
  update->Bind(2, name);
  update->Bind(3, action_id);
  update->Bind(4, row_id);
  if (!update->Run() || !TouchDir(db, parent_row)) return ERR_SYS_ERROR;
  return FindDirRow(db, scope, row_id, result, nullptr);
}

}  // namespace

int RenameFile(Database& db, const StoreScope& scope, int64_t file_id, const std::string& name,
               FileRecord* renamed) {
  FileRecord file;
  int rc = FindFileRow(db, scope, file_id, &file);
  if (rc != ERR_OK) return rc;
  // The lookup above serves to learn the present directory, which is passed on in the client's
  // form, 0 for the root, and translated again there. Replace is off, so a name held by another
  // live entry is refused.
  return RelocateFile(db, scope, file_id, file.dir_id, name, false, renamed);
}

int RenameDir(Database& db, const StoreScope& scope, int64_t dir_id, const std::string& name,
              DirRecord* renamed) {
  DirRecord dir;
  int rc = FindDirRow(db, scope, dir_id, &dir, nullptr);
  if (rc != ERR_OK) return rc;
  // The root's record shows parent 0 as well, but RelocateDir refuses the root before it looks at
  // the parent.
  return RelocateDir(db, scope, dir_id, dir.parent_id, name, false, renamed);
}

int MoveFile(Database& db, const StoreScope& scope, int64_t file_id, int64_t new_parent_id,
             const std::string& name, FileRecord* moved) {
  // Unlike a rename, a move sends another live file under the name to the recycle bin.
  return RelocateFile(db, scope, file_id, new_parent_id, name, true, moved);
}

int MoveDir(Database& db, const StoreScope& scope, int64_t dir_id, int64_t new_parent_id,
            const std::string& name, DirRecord* moved) {
  // A move may replace a live directory under the name, but only one without live entries.
  return RelocateDir(db, scope, dir_id, new_parent_id, name, true, moved);
}

int UsedBytes(Database& db, const StoreScope& scope, int64_t* bytes, int64_t* file_count) {
  // Counts each file at the size of its latest version; earlier versions add nothing, while files
  // in the recycle bin are included. A sum over no rows is null, so COALESCE makes an empty store
  // 0 bytes and 0 files.
  Statement* query = db.Prepare("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM files WHERE account_id = ?");
  if (!query) return ERR_SYS_ERROR;
  query->Bind(1, scope.account_id);
  if (query->Step() != kStepRow) return ERR_SYS_ERROR;
  *bytes = query->Int(0);
  *file_count = query->Int(1);
  query->Reset();
  return ERR_OK;
}
