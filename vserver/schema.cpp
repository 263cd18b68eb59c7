#include "vserver/schema.h"

namespace {

// Each entry turns version i into version i + 1. Append new steps; never edit
// a step that has shipped, since databases of that version exist.
const char* const kUpgradeSteps[] = {
    // 0 -> 1: accounts, machine identifiers, sessions and the tree.
    R"sql(
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  root_dir_id INTEGER NOT NULL DEFAULT 0,
  created_time REAL NOT NULL);
CREATE TABLE machines(
  uid TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE sessions(
  token_digest BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL,
  expires REAL NOT NULL) WITHOUT ROWID;
CREATE INDEX sessions_by_account ON sessions(account_id);
CREATE TABLE dirs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  parent_id INTEGER,
  name TEXT NOT NULL,
  special_type INTEGER NOT NULL DEFAULT 0,
  create_time REAL NOT NULL,
  change_time REAL NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  action_id INTEGER NOT NULL);
CREATE INDEX dirs_by_parent ON dirs(parent_id, deleted, name COLLATE NOCASE);
CREATE INDEX dirs_by_account ON dirs(account_id);
CREATE TABLE files(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  dir_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  latest_vercode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  hash BLOB NOT NULL,
  version_time REAL NOT NULL,
  create_time REAL NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  action_id INTEGER NOT NULL);
CREATE INDEX files_by_dir ON files(dir_id, deleted, name COLLATE NOCASE);
CREATE INDEX files_by_account ON files(account_id);
CREATE TABLE versions(
  file_id INTEGER NOT NULL,
  vercode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  hash BLOB NOT NULL,
  create_time REAL NOT NULL,
  action_id INTEGER NOT NULL,
  PRIMARY KEY(file_id, vercode)) WITHOUT ROWID;
CREATE TABLE counters(
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO counters(name, value) VALUES('action', 0);
)sql",
    // 1 -> 2: the content sweep asks whether any version holds a digest.
    R"sql(
CREATE INDEX versions_by_hash ON versions(hash);
)sql",
    // 2 -> 3: a file's modification time as its client set it (null: the
    // latest version's registration time stands).
    R"sql(
ALTER TABLE files ADD COLUMN modify_time REAL;
)sql",
};

constexpr int kStepCount = static_cast<int>(sizeof(kUpgradeSteps) / sizeof(kUpgradeSteps[0]));
static_assert(kStepCount == kSchemaVersion, "one upgrade step per layout version");

int ReadVersion(Database& db) {
  Statement* query = db.Prepare("PRAGMA user_version");
  if (!query || query->Step() != SQLITE_ROW) return -1;
  int version = static_cast<int>(query->Int(0));
  query->Reset();
  return version;
}

}  // namespace

bool MigrateSchema(Database& db, std::string* error) {
  for (;;) {
    Transaction transaction(db, TransactionKind::kWrite);
    if (!transaction.began()) {
      *error = "cannot begin a transaction: " + db.LastError();
      return false;
    }
    int version = ReadVersion(db);
    if (version < 0) {
      *error = "cannot read the database version: " + db.LastError();
      return false;
    }
    if (version > kSchemaVersion) {
      *error = "the database has layout version " + std::to_string(version) +
               ", newer than this server's " + std::to_string(kSchemaVersion);
      return false;
    }
    if (version == kSchemaVersion) return true;
    if (!db.Exec(kUpgradeSteps[version]) ||
        !db.Exec("PRAGMA user_version=" + std::to_string(version + 1)) || !transaction.Commit()) {
      *error = "upgrading the database from version " + std::to_string(version) + " failed: " + db.LastError();
      return false;
    }
  }
}
