// Accounts and machine identifiers: the administration commands' operations
// and the password check of the login. Passwords are kept only as Argon2id
// hashes (libsodium's crypto_pwhash_str), hashed and checked a few at a time
// (hash_slots.h); every account owns one store root.
// InitPasswordHashing must have succeeded once before any other call; after
// that every function may run on any thread with that thread's Database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/database.h"

struct Account {
  int64_t id = 0;
  std::string name;
  int64_t root_dir_id = 0;
};

enum class AccountResult { kOk, kExists, kNotFound, kInvalidName, kInvalidPassword, kWrongPassword, kStorageError };

// A short English text for a result, for the administration commands.
const char* DescribeAccountResult(AccountResult result);

// Readies libsodium; false when it cannot be used.
bool InitPasswordHashing();

// The longest password accepted, in bytes.
constexpr size_t kMaxPasswordBytes = 1024;

AccountResult AddAccount(Database& db, const std::string& name, const std::string& password, double now);
AccountResult ChangePassword(Database& db, const std::string& name, const std::string& password);
// Removes the account with its whole store, sessions and machine identifiers.
// Content files in the finish directory are shared by digest and stay.
AccountResult RemoveAccount(Database& db, const std::string& name);
AccountResult ListAccounts(Database& db, std::vector<std::string>* names);

AccountResult AddMachine(Database& db, const std::string& uid, const std::string& account_name);
AccountResult RemoveMachine(Database& db, const std::string& uid);
// "UID ACCOUNT" pairs, ordered by identifier.
AccountResult ListMachines(Database& db, std::vector<std::pair<std::string, std::string>>* machines);

AccountResult FindAccountByMachine(Database& db, const std::string& uid, Account* account);

// kOk and the account when name and password match; kWrongPassword for an
// unknown name or a wrong password alike, after the same hashing work, so a
// caller cannot tell which names exist by timing.
AccountResult CheckPassword(Database& db, const std::string& name, const std::string& password, Account* account);
