#include "vserver/schema.h"

#include "vserver/postgres_database.h"

namespace {

// Each entry turns version i into version i + 1. Append new steps; never edit
// a step that has shipped, since databases of that version exist. Each
// engine has its own list of the same versions.
const char* const kSqliteSteps[] = {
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
    // 3 -> 4: nothing changes here; PostgreSQL's layout gains a function.
    "SELECT 1",
    // 4 -> 5: the number of content sweeps that removed files.
    R"sql(
INSERT INTO counters(name, value) VALUES('sweeps', 0);
)sql",
    // 5 -> 6: the count of content sweeps is odd while a sweep removes
    // files (BeginContentRemoval); a count that earlier sweeps, which
    // counted each removal once, left odd is made even.
    R"sql(
UPDATE counters SET value = value + value % 2 WHERE name = 'sweeps';
)sql",    // 6 -> 7: the store's identity, which its finish directory's marker
    // names, and whether a marker was ever found or made (finish_identity.h).
    R"sql(
CREATE TABLE store(id TEXT NOT NULL, marked INTEGER NOT NULL DEFAULT 0);
INSERT INTO store(id) VALUES(lower(hex(randomblob(16))));
)sql",
};

// PostgreSQL's layout of the same versions: identity keys (never reused),
// bytea digests, double precision times, names in the "C" collation, and
// nocase(), the ASCII-only case folding of SQLite's NOCASE, for the name
// indexes and comparisons (postgres_dialect.h).
const char* const kPostgresSteps[] = {
    // 0 -> 1: accounts, machine identifiers, sessions and the tree.
    R"sql(
CREATE FUNCTION nocase(text) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  AS $$ SELECT translate($1, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') $$;
CREATE TABLE accounts(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text COLLATE "C" NOT NULL UNIQUE,
  password_hash text NOT NULL,
  root_dir_id bigint NOT NULL DEFAULT 0,
  created_time double precision NOT NULL);
CREATE TABLE machines(
  uid text COLLATE "C" PRIMARY KEY,
  account_id bigint NOT NULL);
CREATE TABLE sessions(
  token_digest bytea PRIMARY KEY,
  account_id bigint NOT NULL,
  expires double precision NOT NULL);
CREATE INDEX sessions_by_account ON sessions(account_id);
CREATE TABLE dirs(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  account_id bigint NOT NULL,
  parent_id bigint,
  name text COLLATE "C" NOT NULL,
  special_type bigint NOT NULL DEFAULT 0,
  create_time double precision NOT NULL,
  change_time double precision NOT NULL,
  deleted bigint NOT NULL DEFAULT 0,
  action_id bigint NOT NULL);
CREATE INDEX dirs_by_parent ON dirs(parent_id, deleted, nocase(name));
CREATE INDEX dirs_by_account ON dirs(account_id);
CREATE TABLE files(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  account_id bigint NOT NULL,
  dir_id bigint NOT NULL,
  name text COLLATE "C" NOT NULL,
  latest_vercode bigint NOT NULL,
  size bigint NOT NULL,
  hash bytea NOT NULL,
  version_time double precision NOT NULL,
  create_time double precision NOT NULL,
  deleted bigint NOT NULL DEFAULT 0,
  action_id bigint NOT NULL);
CREATE INDEX files_by_dir ON files(dir_id, deleted, nocase(name));
CREATE INDEX files_by_account ON files(account_id);
CREATE TABLE versions(
  file_id bigint NOT NULL,
  vercode bigint NOT NULL,
  size bigint NOT NULL,
  hash bytea NOT NULL,
  create_time double precision NOT NULL,
  action_id bigint NOT NULL,
  PRIMARY KEY(file_id, vercode));
CREATE TABLE counters(
  name text COLLATE "C" PRIMARY KEY,
  value bigint NOT NULL);
INSERT INTO counters(name, value) VALUES('action', 0);
)sql",
    // 1 -> 2: the content sweep asks whether any version holds a digest.
    R"sql(
CREATE INDEX versions_by_hash ON versions(hash);
)sql",
    // 2 -> 3: a file's modification time as its client set it.
    R"sql(
ALTER TABLE files ADD COLUMN modify_time double precision;
)sql",
    // 3 -> 4: a registration in one call, so its checks and changes cost one
    // round trip while every writer waits on the write lock. The same steps,
    // checks and answers as RegisterVersion's (tree_store.cpp), which calls it:
    // a change of those rules is made in both (the store tests run each on
    // its engine), by a new step that replaces the function.
    R"sql(
CREATE FUNCTION register_version(
    in_account bigint, in_parent bigint, in_name text, in_size bigint, in_hash bytea,
    in_now double precision, in_touch double precision, in_modify double precision,
    OUT o_id bigint, OUT o_dir_id bigint, OUT o_name text, OUT o_vercode bigint, OUT o_size bigint,
    OUT o_hash bytea, OUT o_version_time double precision, OUT o_create_time double precision,
    OUT o_deleted bigint, OUT o_action_id bigint, OUT o_modify_time double precision, OUT o_outcome text)
  LANGUAGE plpgsql AS $$
DECLARE
  v_owner bigint;
  v_deleted bigint;
  v_sibling_dir bigint;
  v_file bigint;
  v_action bigint;
BEGIN
  SELECT p.account_id, p.deleted,
         (SELECT d.id FROM dirs d WHERE d.parent_id = in_parent AND d.deleted = 0
            AND nocase(d.name) = nocase(in_name) LIMIT 1),
         (SELECT f.id FROM files f WHERE f.dir_id = in_parent AND f.deleted = 0
            AND nocase(f.name) = nocase(in_name) LIMIT 1)
    INTO v_owner, v_deleted, v_sibling_dir, v_file
    FROM dirs p WHERE p.id = in_parent;
  IF NOT FOUND OR v_owner <> in_account THEN
    o_outcome := 'no parent';
    RETURN;
  END IF;
  IF v_deleted <> 0 THEN
    o_outcome := 'parent deleted';
    RETURN;
  END IF;
  IF v_sibling_dir IS NOT NULL THEN
    o_outcome := 'name taken';
    RETURN;
  END IF;
  UPDATE counters SET value = value + 1 WHERE name = 'action' RETURNING value INTO v_action;
  IF v_file IS NOT NULL AND in_modify IS NOT NULL THEN
    -- The latest version's bytes with a time: only the time changes.
    UPDATE files f SET modify_time = in_modify, action_id = v_action
      WHERE f.id = v_file AND f.size = in_size AND f.hash = in_hash
      RETURNING f.id, f.dir_id, f.name, f.latest_vercode, f.size, f.hash, f.version_time, f.create_time,
                f.deleted, f.action_id, f.modify_time
      INTO o_id, o_dir_id, o_name, o_vercode, o_size, o_hash, o_version_time, o_create_time, o_deleted,
           o_action_id, o_modify_time;
    IF FOUND THEN
      o_outcome := 'ok';
      RETURN;
    END IF;
  END IF;
  IF v_file IS NOT NULL THEN
    UPDATE files f SET latest_vercode = f.latest_vercode + 1, size = in_size, hash = in_hash,
        version_time = in_now, action_id = v_action, modify_time = in_modify
      WHERE f.id = v_file
      RETURNING f.id, f.dir_id, f.name, f.latest_vercode, f.size, f.hash, f.version_time, f.create_time,
                f.deleted, f.action_id, f.modify_time
      INTO o_id, o_dir_id, o_name, o_vercode, o_size, o_hash, o_version_time, o_create_time, o_deleted,
           o_action_id, o_modify_time;
  ELSE
    INSERT INTO files AS f(account_id, dir_id, name, latest_vercode, size, hash, version_time, create_time,
                           action_id, modify_time)
      VALUES(in_account, in_parent, in_name, 1, in_size, in_hash, in_now, in_now, v_action, in_modify)
      RETURNING f.id, f.dir_id, f.name, f.latest_vercode, f.size, f.hash, f.version_time, f.create_time,
                f.deleted, f.action_id, f.modify_time
      INTO o_id, o_dir_id, o_name, o_vercode, o_size, o_hash, o_version_time, o_create_time, o_deleted,
           o_action_id, o_modify_time;
    UPDATE dirs d SET change_time = in_touch WHERE d.id = in_parent;
  END IF;
  INSERT INTO versions(file_id, vercode, size, hash, create_time, action_id)
    VALUES(o_id, o_vercode, in_size, in_hash, in_now, v_action);
  o_outcome := 'ok';
END
$$;
)sql",
    // 4 -> 5: the number of content sweeps that removed files, and the
    // registrations of many requests in one call, each for the account of
    // the requester's session, made only when the sweeps counted are still
    // in_sweeps and every token has a valid stored session (checked as
    // CheckSession does, sessions.h). Then, for each in the order given,
    // when its content is there (in_contents), the registration as
    // register_version makes it; one row each in that order, with the
    // account's root directory and the sweeps counted. Otherwise nothing is
    // changed, and one row says why: 'swept' (a sweep may have removed a
    // content looked at before the call) or 'no session'.
    R"sql(
INSERT INTO counters(name, value) VALUES('sweeps', 0);
CREATE FUNCTION register_versions(
    in_sweeps bigint, in_digests bytea[], in_contents boolean[], in_parents bigint[], in_names text[],
    in_sizes bigint[], in_hashes bytea[], in_now double precision, in_touch double precision,
    in_modifies double precision[])
  RETURNS TABLE(r_id bigint, r_dir_id bigint, r_name text, r_vercode bigint, r_size bigint, r_hash bytea,
                r_version_time double precision, r_create_time double precision, r_deleted bigint,
                r_action_id bigint, r_modify_time double precision, r_outcome text, r_root bigint,
                r_sweeps bigint)
  LANGUAGE plpgsql AS $$
DECLARE
  v_count integer := coalesce(cardinality(in_digests), 0);
  v_sweeps bigint;
  v_accounts bigint[] := '{}';
  v_roots bigint[] := '{}';
  v_account bigint;
  v_root bigint;
BEGIN
  SELECT c.value INTO v_sweeps FROM counters c WHERE c.name = 'sweeps';
  IF v_sweeps IS DISTINCT FROM in_sweeps THEN
    RETURN QUERY SELECT NULL::bigint, NULL::bigint, NULL::text, NULL::bigint, NULL::bigint, NULL::bytea,
                        NULL::double precision, NULL::double precision, NULL::bigint, NULL::bigint,
                        NULL::double precision, 'swept'::text, NULL::bigint, v_sweeps;
    RETURN;
  END IF;
  FOR i IN 1 .. v_count LOOP
    SELECT a.id, a.root_dir_id INTO v_account, v_root
      FROM sessions s JOIN accounts a ON a.id = s.account_id
      WHERE s.token_digest = in_digests[i] AND in_now < s.expires;
    IF NOT FOUND THEN
      RETURN QUERY SELECT NULL::bigint, NULL::bigint, NULL::text, NULL::bigint, NULL::bigint, NULL::bytea,
                          NULL::double precision, NULL::double precision, NULL::bigint, NULL::bigint,
                          NULL::double precision, 'no session'::text, NULL::bigint, v_sweeps;
      RETURN;
    END IF;
    v_accounts := v_accounts || v_account;
    v_roots := v_roots || v_root;
  END LOOP;
  FOR i IN 1 .. v_count LOOP
    IF NOT in_contents[i] THEN
      RETURN QUERY SELECT NULL::bigint, NULL::bigint, NULL::text, NULL::bigint, NULL::bigint, NULL::bytea,
                          NULL::double precision, NULL::double precision, NULL::bigint, NULL::bigint,
                          NULL::double precision, 'session'::text, v_roots[i], v_sweeps;
    ELSE
      RETURN QUERY SELECT r.*, v_roots[i], v_sweeps FROM register_version(
          v_accounts[i], CASE WHEN in_parents[i] = 0 THEN v_roots[i] ELSE in_parents[i] END, in_names[i],
          in_sizes[i], in_hashes[i], in_now, in_touch, in_modifies[i]) r;
    END IF;
  END LOOP;
END
$$;
)sql",
    // 5 -> 6: the count of content sweeps is odd while a sweep removes
    // files (BeginContentRemoval); a count that earlier sweeps, which
    // counted each removal once, left odd is made even.
    R"sql(
UPDATE counters SET value = value + value % 2 WHERE name = 'sweeps';
)sql",    // 6 -> 7: the store's identity, which its finish directory's marker
    // names, and whether a marker was ever found or made (finish_identity.h).
    R"sql(
CREATE TABLE store(id text NOT NULL, marked integer NOT NULL DEFAULT 0);
INSERT INTO store(id) VALUES(md5(random()::text || clock_timestamp()::text || pg_backend_pid()::text));
)sql",
};

static_assert(sizeof(kSqliteSteps) / sizeof(kSqliteSteps[0]) == kSchemaVersion, "one step per layout version");
static_assert(sizeof(kPostgresSteps) / sizeof(kPostgresSteps[0]) == kSchemaVersion, "one step per layout version");

// SQLite keeps the version in its user_version; PostgreSQL in a one-row
// table of its own.
int ReadVersion(Database& db) {
  Statement* query = db.Prepare(db.engine() == DatabaseEngine::kSqlite ? "PRAGMA user_version"
                                                                        : "SELECT version FROM schema_version");
  if (!query || query->Step() != kStepRow) return -1;
  int version = static_cast<int>(query->Int(0));
  query->Reset();
  return version;
}

bool WriteVersion(Database& db, int version) {
  if (db.engine() == DatabaseEngine::kSqlite) return db.Exec("PRAGMA user_version=" + std::to_string(version));
  return db.Exec("UPDATE schema_version SET version = " + std::to_string(version));
}

bool Upgrade(Database& db, std::string* error) {
  const char* const* steps = db.engine() == DatabaseEngine::kSqlite ? kSqliteSteps : kPostgresSteps;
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
    if (!db.Exec(steps[version]) || !WriteVersion(db, version + 1) || !transaction.Commit()) {
      *error = "upgrading the database from version " + std::to_string(version) + " failed: " + db.LastError();
      return false;
    }
  }
}

}  // namespace

bool MigrateSchema(Database& db, std::string* error) {
  if (db.engine() == DatabaseEngine::kSqlite) return Upgrade(db, error);
  // Servers that start together on one PostgreSQL database take turns: the
  // first upgrades, the others then find the newest version. The lock is the
  // connection's and ends with it at the latest.
  const std::string key = std::to_string(PostgresDatabase::kMigrationLockKey);
  if (!db.Exec("SELECT pg_advisory_lock(" + key + ")")) {
    *error = "cannot lock the database for its upgrade: " + db.LastError();
    return false;
  }
  bool ok = db.Exec(
      "CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL); "
      "INSERT INTO schema_version(version) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version)");
  if (!ok) *error = "cannot make the version table: " + db.LastError();
  ok = ok && Upgrade(db, error);
  db.Exec("SELECT pg_advisory_unlock(" + key + ")");
  return ok;
}
