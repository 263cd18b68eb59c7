// Login sessions. A session token is 32 random bytes written as 64 hex
// digits; the database keeps only its SHA-256 digest, with the account and
// the moment it expires. A renewal issues a new token and lets the old one
// live on for a short grace period, so a request built just before the
// renewal still passes. Expired sessions are remembered for a day so that a
// check can still name their account.
//
// A machine token is not stored: it is recomposed from a registered machine
// identifier, the configured key text and time text, and compared. Without a
// key text no machine token is accepted.
//
// Every function works on the calling thread's Database inside the caller's
// transaction (OpenSession and RenewSession need a write transaction).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/accounts.h"
#include "vserver/database.h"

struct SessionSettings {
  double lifetime_seconds = 3600;
  double grace_seconds = 30;
  std::string machine_key;  // empty: machine tokens are refused
  std::string time_text;
};

enum class SessionStatus { kValid, kExpired, kUnknown, kStorageError };

struct SessionCheck {
  SessionStatus status = SessionStatus::kUnknown;
  Account account;  // set for kValid and kExpired
  bool machine = false;
};

// A new session for the account; token receives its text.
bool OpenSession(Database& db, const Account& account, const SessionSettings& settings, double now,
                 std::string* token);

// Checks the token's session. Statements given in together (bound, of reads
// that need no session) run with the session's lookup (Database::RunTogether),
// so a request's first reads cost no round trip of their own; their rows
// are the caller's to use only when the session is valid.
SessionCheck CheckSession(Database& db, const std::string& token, const SessionSettings& settings, double now,
                          const std::vector<Statement*>& together = {});

// Whether the token has the form OpenSession gives one (64 lower-case hex
// digits). A machine token, in Base64, practically never has.
bool HasSessionTokenForm(const std::string& token);

// What the sessions table keeps of a token (its SHA-256). A valid session is
// a row of that digest whose account exists and whose expiry is later than
// now; register_versions, a function of the PostgreSQL layout, checks it so
// too.
std::string TokenDigest(const std::string& token);

// For a valid token: a new session for the same account, and the old token
// shortened to the grace period. Returns the check of the old token.
SessionCheck RenewSession(Database& db, const std::string& token, const SessionSettings& settings, double now,
                          std::string* new_token);
