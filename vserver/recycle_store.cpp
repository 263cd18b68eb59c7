/*
 * Reads and changes the deleted mark on the rows of files and dirs. Listing runs one query text
 * twice, for the total and for the page's keys, then loads each record through the tree store's
 * lookups. Both restores follow the same path: look up the entry, check that it is deleted by the
 * expected action, resolve the target directory, check the name there, take a new action number,
 * then update the row. Refusals come before the first write, and the functions neither begin nor
 * commit a transaction, so the caller must do both.
 */
#include "vserver/recycle_store.h"

#include "protocol/errcode.pb.h"

using namespace comm_version;

namespace {

// Maps the client's 0 to the account's root row and passes other ids through, so with a root row
// of 17, 0 becomes 17 and 25 stays 25.
int64_t RowIdOf(const StoreScope& scope, int64_t client_id) { return client_id == 0 ? scope.root_dir_id : client_id; }

// The bin's entries: deleted rows of the account with no later deletion of
// the same kind under the same name in the same directory.
const char kBinEntries[] =
    "SELECT 'f' AS kind, f.id AS id, f.action_id AS action_id FROM files f "
    "WHERE f.account_id = ?1 AND f.deleted = 1 AND NOT EXISTS (SELECT 1 FROM files g "
    "WHERE g.dir_id = f.dir_id AND g.deleted = 1 AND g.name = f.name COLLATE NOCASE "
    "AND g.action_id > f.action_id) "
    "UNION ALL "
    "SELECT 'd', d.id, d.action_id FROM dirs d "
    "WHERE d.account_id = ?1 AND d.deleted = 1 AND NOT EXISTS (SELECT 1 FROM dirs e "
    "WHERE e.parent_id = d.parent_id AND e.deleted = 1 AND e.name = d.name COLLATE NOCASE "
    "AND e.action_id > d.action_id)";

// Raises the counter and reads it in one statement: with 41 stored, 42 is both stored and
// returned. False when the statement fails or the 'action' row is missing, since the update then
// returns no row.
bool NextActionId(Database& db, int64_t* action_id) {
  Statement* bump = db.Prepare("UPDATE counters SET value = value + 1 WHERE name = 'action' RETURNING value");
  if (!bump || bump->Step() != kStepRow) return false;
  *action_id = bump->Int(0);
  bump->Reset();
  return true;
}

// 0 when no live entry of either kind holds name in the directory row, else
// ERR_NAME_CONFLICT (or ERR_SYS_ERROR).
int CheckNameFree(Database& db, int64_t dir_row, const std::string& name) {
  // Files and directories share one set of names in a directory, so both tables are asked. Only
  // live rows count, so the entry being restored, still marked deleted, does not conflict with
  // itself.
  Statement* query = db.Prepare(
      "SELECT EXISTS(SELECT 1 FROM dirs WHERE parent_id = ?1 AND deleted = 0 AND name = ?2 COLLATE NOCASE) "
      "OR EXISTS(SELECT 1 FROM files WHERE dir_id = ?1 AND deleted = 0 AND name = ?2 COLLATE NOCASE)");
  if (!query) return ERR_SYS_ERROR;
  query->Bind(1, dir_row);
  query->Bind(2, name);
  // A SELECT of EXISTS gives one row whether or not the name is taken, so no row means a failure.
  if (query->Step() != kStepRow) return ERR_SYS_ERROR;
  bool taken = query->Int(0) != 0;
  query->Reset();
  return taken ? ERR_NAME_CONFLICT : ERR_OK;
}

// The live directory an entry is restored into, as a row id.
int FindTargetParent(Database& db, const StoreScope& scope, int64_t client_id, int64_t* row_id) {
  DirRecord parent;
  int rc = LookupDir(db, scope, client_id, &parent);
  // A directory of another account gets the same answer as a missing one, so a caller cannot learn
  // that it exists.
  if (rc == ERR_NO_DIR || rc == ERR_DIR_NOT_BELONGTO_USER) return ERR_PARENT_DIR_NOT_EXISTS;
  if (rc != ERR_OK) return rc;
  if (parent.deleted) return ERR_PARENT_DIR_HAD_DELETED;
  *row_id = RowIdOf(scope, client_id);
  return ERR_OK;
}

}  // namespace

int ListRecycleBin(Database& db, const StoreScope& scope, int64_t index, int64_t count, RecycleBinPage* page) {
  // PostgreSQL before 16 wants every subquery in FROM named.
  Statement* total = db.Prepare(std::string("SELECT COUNT(*) FROM (") + kBinEntries + ") AS bin");
  if (!total) return ERR_SYS_ERROR;
  // The query text names ?1 in both halves of the union, so one binding serves files and
  // directories.
  total->Bind(1, scope.account_id);
  if (total->Step() != kStepRow) return ERR_SYS_ERROR;
  page->total = total->Int(0);
  total->Reset();

  // Kind and id settle equal action numbers, so the order is fixed and consecutive pages neither
  // overlap nor skip entries while the bin is unchanged. An index of 20 with a count of 10 gives
  // the 21st to 30th entries.
  Statement* entries = db.Prepare(std::string("SELECT kind, id FROM (") + kBinEntries +
                                  ") AS bin ORDER BY action_id DESC, kind, id LIMIT ?2 OFFSET ?3");
  if (!entries) return ERR_SYS_ERROR;
  entries->Bind(1, scope.account_id);
  entries->Bind(2, count);
  entries->Bind(3, index);
  struct Entry {
    bool is_file;
    int64_t id;
  };
  // The keys are gathered first, so the listing query has run to its end before the lookups use
  // the same connection.
  std::vector<Entry> found;
  int rc;
  while ((rc = entries->Step()) == kStepRow) found.push_back({entries->Text(0) == "f", entries->Int(1)});
  // The loop also ends on an error, and only kStepDone proves that the list is complete.
  if (rc != kStepDone) return ERR_SYS_ERROR;
  // Files and directories go to separate lists, each keeping the newest-first order; the order
  // between the two kinds is not kept. One failed lookup fails the whole page.
  for (const Entry& entry : found) {
    if (entry.is_file) {
      FileRecord file;
      rc = LookupFile(db, scope, entry.id, &file);
      if (rc != ERR_OK) return rc;
      page->files.push_back(std::move(file));
    } else {
      DirRecord dir;
      rc = LookupDir(db, scope, entry.id, &dir);
      if (rc != ERR_OK) return rc;
      page->dirs.push_back(std::move(dir));
    }
  }
  return ERR_OK;
}

int RestoreFile(Database& db, const StoreScope& scope, int64_t file_id, bool has_new_parent,
                int64_t new_parent_id, const std::string& new_name, int64_t deletion_action_id,
                FileRecord* restored) {
  FileRecord file;
  int rc = LookupFile(db, scope, file_id, &file);
  if (rc == ERR_FILE_NOT_BELONGTO_USER) return ERR_NO_FILE;
  if (rc != ERR_OK) return rc;
  if (!file.deleted) return ERR_FILE_NOT_BEEN_DELETED;
  // A restore gives the row a new action number, so a request made from an older view of the bin
  // no longer matches. If the row holds 42 and the request names 38, it is refused; 0 skips the
  // test.
  if (deletion_action_id != 0 && file.action_id != deletion_action_id) return ERR_NO_FILE;
  int64_t parent_row;
  rc = FindTargetParent(db, scope, has_new_parent ? new_parent_id : file.dir_id, &parent_row);
  if (rc != ERR_OK) return rc;
  const std::string& name = new_name.empty() ? file.name : new_name;
  // Checked against the target directory and the final name, since either may differ from what the
  // entry had when it was deleted.
  rc = CheckNameFree(db, parent_row, name);
  if (rc != ERR_OK) return rc;
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  Statement* update = db.Prepare("UPDATE files SET deleted = 0, dir_id = ?, name = ?, action_id = ? WHERE id = ?");
  if (!update) return ERR_SYS_ERROR;
  update->Bind(1, parent_row);
  update->Bind(2, name);
  update->Bind(3, action_id);
  update->Bind(4, file_id);
  // The directory that receives the file is touched, in the same transaction as the row's change;
  // a different old parent is not.
  if (!update->Run() || !TouchDir(db, parent_row)) return ERR_SYS_ERROR;
  // Read back after the update, so restored holds the stored values and not those looked up
  // before.
  return LookupFile(db, scope, file_id, restored);
}

// Takes the same steps as RestoreFile, on dirs. Only the directory's own row is updated; the rows
// of entries below it are not changed here.
int RestoreDir(Database& db, const StoreScope& scope, int64_t dir_id, bool has_new_parent, int64_t new_parent_id,
               const std::string& new_name, int64_t deletion_action_id, DirRecord* restored) {
  DirRecord dir;
  // The store root is never deleted; its client id 0 names nothing here.
  if (dir_id == 0) return ERR_DIR_NOT_BEEN_DELETED;
  int rc = LookupDir(db, scope, dir_id, &dir);
  if (rc == ERR_DIR_NOT_BELONGTO_USER) return ERR_NO_DIR;
  if (rc != ERR_OK) return rc;
  if (!dir.deleted) return ERR_DIR_NOT_BEEN_DELETED;
  if (deletion_action_id != 0 && dir.action_id != deletion_action_id) return ERR_NO_DIR;
  // A live directory never lies below a deleted one (a deleted directory
  // takes no entries), so the target cannot be inside this one.
  int64_t parent_row;
  rc = FindTargetParent(db, scope, has_new_parent ? new_parent_id : dir.parent_id, &parent_row);
  if (rc != ERR_OK) return rc;
  const std::string& name = new_name.empty() ? dir.name : new_name;
  rc = CheckNameFree(db, parent_row, name);
  if (rc != ERR_OK) return rc;
  int64_t action_id;
  if (!NextActionId(db, &action_id)) return ERR_SYS_ERROR;
  Statement* update =
      db.Prepare("UPDATE dirs SET deleted = 0, parent_id = ?, name = ?, action_id = ? WHERE id = ?");
  if (!update) return ERR_SYS_ERROR;
  update->Bind(1, parent_row);
  update->Bind(2, name);
  update->Bind(3, action_id);
  update->Bind(4, dir_id);
  if (!update->Run() || !TouchDir(db, parent_row)) return ERR_SYS_ERROR;
  return LookupDir(db, scope, dir_id, restored);
}
