/*
 * Stores accounts, their password hashes and their machine identifiers, and checks passwords at
 * login. The functions that change data do their lookups and writes inside one write transaction,
 * and Commit is reached only when each step before it has succeeded. Password hashing is slow, so
 * it happens before such a transaction begins, or after the read transaction has ended in the case
 * of a login. Hashing and verifying both hold a HashSlot around the costly libsodium call, which
 * is the one resource that logins and password changes share here.
 */
#include "vserver/accounts.h"

#include <sodium.h>

#include "vserver/hash_slots.h"
#include "vserver/names.h"
#include "vserver/tree_store.h"

namespace {

// Argon2id with 19 MiB and two passes, a widely recommended minimum: strong
// against guessing, yet a login stays well inside the clients' few seconds
// of patience for a reply even when many log in at once. Each hash records
// its own parameters, so changing these later keeps old hashes valid.
constexpr unsigned long long kHashPasses = 2;
// The limit is given in bytes: 19 << 20 is 19 * 1,048,576 = 19,922,944.
constexpr size_t kHashMemoryBytes = 19u << 20;

// libsodium draws a fresh random salt on each call, so the same password gives a different text
// every time. Stored hashes can therefore be checked only with crypto_pwhash_str_verify, not by
// comparing strings. On failure *hash is left as it was.
bool HashPassword(const std::string& password, std::string* hash) {
  char text[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str(text, password.data(), password.size(), kHashPasses, kHashMemoryBytes) != 0) {
    return false;  // out of memory
  }
  *hash = text;
  return true;
}

// The length counts bytes, not characters: 1024 bytes pass and 1025 do not, so a password of
// two-byte UTF-8 letters may have at most 512 of them.
bool IsAcceptablePassword(const std::string& password) {
  return !password.empty() && password.size() <= kMaxPasswordBytes;
}

// Expects a bound query whose columns are id, name and root_dir_id in that order. *account is
// written only when a row was found, and the columns are copied before Reset gives the row up.
AccountResult ReadAccount(Statement* query, Account* account) {
  int rc = query->Step();
  if (rc == kStepDone) return AccountResult::kNotFound;
  if (rc != kStepRow) return AccountResult::kStorageError;
  account->id = query->Int(0);
  account->name = query->Text(1);
  account->root_dir_id = query->Int(2);
  query->Reset();
  return AccountResult::kOk;
}

// A hash of a password nobody knows, verified against when the name is
// unknown so that both cases cost the same.
const std::string& DecoyHash() {
  // The initialiser runs once, even when several threads arrive together, so only the first
  // unknown name pays for making the decoy.
  static const std::string hash = [] {
    std::string text;
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    HashPassword(std::string(reinterpret_cast<char*>(secret), sizeof secret), &text);
    return text;
  }();
  return hash;
}

}  // namespace

const char* DescribeAccountResult(AccountResult result) {
  switch (result) {
    case AccountResult::kOk: return "done";
    case AccountResult::kExists: return "already exists";
    case AccountResult::kNotFound: return "not found";
    case AccountResult::kInvalidName: return "invalid name";
    // The numbers are written out by hand and must change together with kMaxPasswordBytes.
    case AccountResult::kInvalidPassword: return "the password must be 1 to 1024 bytes";
    case AccountResult::kWrongPassword: return "wrong name or password";
    case AccountResult::kStorageError: return "database error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new result lacks a text.
  return "unknown result";
}

// sodium_init returns 0 the first time, 1 when it was already initialised and -1 on failure, so
// repeated calls also succeed.
bool InitPasswordHashing() { return sodium_init() >= 0; }

AccountResult AddAccount(Database& db, const std::string& name, const std::string& password, double now) {
  if (!IsValidAccountName(name)) return AccountResult::kInvalidName;
  if (!IsAcceptablePassword(password)) return AccountResult::kInvalidPassword;
  std::string hash;
  // Running out of memory while hashing is reported as kStorageError too, so that result does not
  // always point at the database.
  if (!HashPassword(password, &hash)) return AccountResult::kStorageError;

  Transaction transaction(db, TransactionKind::kWrite);
  if (!transaction.began()) return AccountResult::kStorageError;
  // Looking first lets a taken name be reported as kExists; a failing INSERT below yields only
  // kStorageError.
  Statement* exists = db.Prepare("SELECT 1 FROM accounts WHERE name = ?");
  if (!exists) return AccountResult::kStorageError;
  exists->Bind(1, name);
  int rc = exists->Step();
  if (rc == kStepRow) return AccountResult::kExists;
  if (rc != kStepDone) return AccountResult::kStorageError;

  Statement* insert =
      db.Prepare("INSERT INTO accounts(name, password_hash, created_time) VALUES(?, ?, ?) RETURNING id");
  if (!insert) return AccountResult::kStorageError;
  insert->Bind(1, name);
  insert->Bind(2, hash);
  insert->Bind(3, now);
  if (insert->Step() != kStepRow) return AccountResult::kStorageError;
  int64_t account_id = insert->Int(0);
  insert->Reset();
  int64_t root_id = 0;
  // The root directory needs the account's id and the account needs the root's id. So the account
  // is inserted without a root, the root is created for it, and the UPDATE below links the two.
  // The shared transaction keeps the unlinked state from being committed.
  if (CreateStoreRoot(db, account_id, now, &root_id) != 0) return AccountResult::kStorageError;
  Statement* link = db.Prepare("UPDATE accounts SET root_dir_id = ? WHERE id = ?");
  if (!link) return AccountResult::kStorageError;
  link->Bind(1, root_id);
  link->Bind(2, account_id);
  if (!link->Run() || !transaction.Commit()) return AccountResult::kStorageError;
  return AccountResult::kOk;
}

// The name is not looked up before hashing, so an unknown one costs a full hash before kNotFound
// comes back.
AccountResult ChangePassword(Database& db, const std::string& name, const std::string& password) {
  if (!IsAcceptablePassword(password)) return AccountResult::kInvalidPassword;
  std::string hash;
  if (!HashPassword(password, &hash)) return AccountResult::kStorageError;
  Transaction transaction(db, TransactionKind::kWrite);
  if (!transaction.began()) return AccountResult::kStorageError;
  Statement* update = db.Prepare("UPDATE accounts SET password_hash = ? WHERE name = ? RETURNING id");
  if (!update) return AccountResult::kStorageError;
  update->Bind(1, hash);
  update->Bind(2, name);
  int rc = update->Step();
  // The UPDATE finds and changes the account in one statement. With RETURNING, a matching name
  // gives a row and an unknown one ends at once without any.
  if (rc == kStepDone) return AccountResult::kNotFound;
  if (rc != kStepRow) return AccountResult::kStorageError;
  int64_t account_id = update->Int(0);
  update->Reset();
  // A new password ends every session opened with the old one.
  Statement* sessions = db.Prepare("DELETE FROM sessions WHERE account_id = ?");
  if (!sessions) return AccountResult::kStorageError;
  sessions->Bind(1, account_id);
  if (!sessions->Run() || !transaction.Commit()) return AccountResult::kStorageError;
  return AccountResult::kOk;
}

AccountResult RemoveAccount(Database& db, const std::string& name) {
  Transaction transaction(db, TransactionKind::kWrite);
  if (!transaction.began()) return AccountResult::kStorageError;
  Statement* find = db.Prepare("SELECT id FROM accounts WHERE name = ?");
  if (!find) return AccountResult::kStorageError;
  find->Bind(1, name);
  int rc = find->Step();
  if (rc == kStepDone) return AccountResult::kNotFound;
  if (rc != kStepRow) return AccountResult::kStorageError;
  int64_t account_id = find->Int(0);
  find->Reset();
  // The order matters: versions are found through their files, so deleting files first would leave
  // the subquery empty and the versions behind. The account goes last because the other rows are
  // tied to its id.
  const char* const kRemovals[] = {
      "DELETE FROM versions WHERE file_id IN (SELECT id FROM files WHERE account_id = ?)",
      "DELETE FROM files WHERE account_id = ?",
      "DELETE FROM dirs WHERE account_id = ?",
      "DELETE FROM sessions WHERE account_id = ?",
      "DELETE FROM machines WHERE account_id = ?",
      "DELETE FROM accounts WHERE id = ?",
  };
  // Each statement must keep exactly one parameter, the account id, since the loop binds nothing
  // else.
  for (const char* sql : kRemovals) {
    Statement* removal = db.Prepare(sql);
    if (!removal) return AccountResult::kStorageError;
    removal->Bind(1, account_id);
    if (!removal->Run()) return AccountResult::kStorageError;
  }
  return transaction.Commit() ? AccountResult::kOk : AccountResult::kStorageError;
}

// Names are appended without clearing the vector, and after a failure partway it still holds those
// read so far.
AccountResult ListAccounts(Database& db, std::vector<std::string>* names) {
  Transaction transaction(db, TransactionKind::kRead);
  Statement* query = db.Prepare("SELECT name FROM accounts ORDER BY name");
  if (!transaction.began() || !query) return AccountResult::kStorageError;
  int rc;
  while ((rc = query->Step()) == kStepRow) names->push_back(query->Text(0));
  return rc == kStepDone ? AccountResult::kOk : AccountResult::kStorageError;
}

AccountResult AddMachine(Database& db, const std::string& uid, const std::string& account_name) {
  if (!IsValidMachineId(uid)) return AccountResult::kInvalidName;
  Transaction transaction(db, TransactionKind::kWrite);
  if (!transaction.began()) return AccountResult::kStorageError;
  Statement* find = db.Prepare("SELECT id FROM accounts WHERE name = ?");
  if (!find) return AccountResult::kStorageError;
  find->Bind(1, account_name);
  int rc = find->Step();
  if (rc == kStepDone) return AccountResult::kNotFound;
  if (rc != kStepRow) return AccountResult::kStorageError;
  int64_t account_id = find->Int(0);
  find->Reset();
  // An identifier belongs to one account at most. Adding one that is already registered, even for
  // another account, changes no row, and the zero from Changes becomes kExists while the first
  // registration stays.
  Statement* insert = db.Prepare("INSERT INTO machines(uid, account_id) VALUES(?, ?) ON CONFLICT(uid) DO NOTHING");
  if (!insert) return AccountResult::kStorageError;
  insert->Bind(1, uid);
  insert->Bind(2, account_id);
  if (!insert->Run()) return AccountResult::kStorageError;
  if (db.Changes() == 0) return AccountResult::kExists;
  return transaction.Commit() ? AccountResult::kOk : AccountResult::kStorageError;
}

AccountResult RemoveMachine(Database& db, const std::string& uid) {
  Transaction transaction(db, TransactionKind::kWrite);
  Statement* removal = db.Prepare("DELETE FROM machines WHERE uid = ?");
  if (!transaction.began() || !removal) return AccountResult::kStorageError;
  removal->Bind(1, uid);
  if (!removal->Run()) return AccountResult::kStorageError;
  // The identifier's form is not checked here; a malformed one simply matches no row and ends as
  // kNotFound.
  if (db.Changes() == 0) return AccountResult::kNotFound;
  return transaction.Commit() ? AccountResult::kOk : AccountResult::kStorageError;
}

AccountResult ListMachines(Database& db, std::vector<std::pair<std::string, std::string>>* machines) {
  Transaction transaction(db, TransactionKind::kRead);
  Statement* query =
      db.Prepare("SELECT m.uid, a.name FROM machines m JOIN accounts a ON a.id = m.account_id ORDER BY m.uid");
  if (!transaction.began() || !query) return AccountResult::kStorageError;
  int rc;
  while ((rc = query->Step()) == kStepRow) machines->emplace_back(query->Text(0), query->Text(1));
  return rc == kStepDone ? AccountResult::kOk : AccountResult::kStorageError;
}

// The selected columns follow the order ReadAccount reads them in; an unregistered identifier
// gives kNotFound.
AccountResult FindAccountByMachine(Database& db, const std::string& uid, Account* account) {
  Statement* query = db.Prepare(
      "SELECT a.id, a.name, a.root_dir_id FROM machines m JOIN accounts a ON a.id = m.account_id WHERE m.uid = ?");
  if (!query) return AccountResult::kStorageError;
  query->Bind(1, uid);
  return ReadAccount(query, account);
}

// *account is filled as soon as the name is found, before the password is checked, so callers may
// use it only after kOk.
AccountResult CheckPassword(Database& db, const std::string& name, const std::string& password, Account* account) {
  std::string hash;
  {
    Transaction transaction(db, TransactionKind::kRead);
    Statement* query = db.Prepare("SELECT id, name, root_dir_id, password_hash FROM accounts WHERE name = ?");
    if (!transaction.began() || !query) return AccountResult::kStorageError;
    query->Bind(1, name);
    int rc = query->Step();
    if (rc == kStepRow) {
      account->id = query->Int(0);
      account->name = query->Text(1);
      account->root_dir_id = query->Int(2);
      hash = query->Text(3);
    } else if (rc != kStepDone) {
      return AccountResult::kStorageError;
    }
  }
  // The hash is checked outside the transaction: it takes tens of
  // milliseconds, during which nobody else should wait for the database.
  bool known = !hash.empty();
  // The first DecoyHash call hashes and takes a slot of its own. Calling it before the slot below
  // is taken keeps one thread from holding a slot while it asks for another.
  const std::string& against = known ? hash : DecoyHash();
  bool matches;
  {
    HashSlot slot;
    matches = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
  }
  // Both conditions are needed: a match against the decoy must not count as a login.
  return known && matches ? AccountResult::kOk : AccountResult::kWrongPassword;
}
