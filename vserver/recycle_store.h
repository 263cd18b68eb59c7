// The recycle bin of an account: listing the deleted entries and bringing one
// back. Deleted files and directories stay in their tables marked deleted
// (tree_store.h); the bin shows, for each place (parent and name, without
// regard to ASCII letter case) and kind, the entry deleted there last: an
// older deletion under the same name in the same directory is replaced by the
// newer one and no longer shown. A restored entry is live again and leaves
// the bin.
//
// Identifiers of another account's entries answer exactly as missing ones.
// Every function works inside the caller's transaction on the caller's
// Database (any thread that owns it); results are ErrCode values, 0 on
// success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/database.h"
#include "vserver/tree_store.h"

struct RecycleBinPage {
  int64_t total = 0;                // entries in the whole bin
  std::vector<FileRecord> files;    // of this page
  std::vector<DirRecord> dirs;      // of this page
};

// The bin, most recently deleted first, entries [index, index + count).
int ListRecycleBin(Database& db, const StoreScope& scope, int64_t index, int64_t count, RecycleBinPage* page);

// Makes a deleted entry live again: under new_parent_id when has_new_parent
// (else its old parent), named new_name when that is not empty (else its
// old name). Refused with ERR_NAME_CONFLICT when a live entry holds the
// name there, ERR_PARENT_DIR_NOT_EXISTS / ERR_PARENT_DIR_HAD_DELETED when
// the parent is missing or deleted, ERR_FILE_NOT_BEEN_DELETED /
// ERR_DIR_NOT_BEEN_DELETED for a live entry, ERR_NO_FILE / ERR_NO_DIR when
// deletion_action_id is not 0 and the entry's deletion is another one (the
// entry named was restored and deleted again since).
int RestoreFile(Database& db, const StoreScope& scope, int64_t file_id, bool has_new_parent,
                int64_t new_parent_id, const std::string& new_name, int64_t deletion_action_id,
                FileRecord* restored);
int RestoreDir(Database& db, const StoreScope& scope, int64_t dir_id, bool has_new_parent, int64_t new_parent_id,
               const std::string& new_name, int64_t deletion_action_id, DirRecord* restored);
