#include "vserver/sessions.h"

#include <sodium.h>

#include <algorithm>

#include "protocol/machine_token.h"
#include "vserver/names.h"

namespace {

constexpr int kTokenBytes = 32;
// How long an expired session is kept so that a check can name its account.
constexpr double kExpiredMemorySeconds = 86400;
// The machine identifier's share of the composed text: the time text and at
// most 15 digest bytes come before it.
constexpr size_t kMaxDigestText = 15;

}  // namespace

std::string TokenDigest(const std::string& token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

namespace {

std::string NewTokenText() {
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  char hex[kTokenBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return hex;
}

bool EqualInConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A token of the machine login: Base64 of C S U. The split between S and U is
// not marked, so each possible length of S is tried; U must be registered and
// the recomposed token must equal the one presented.
SessionCheck CheckMachineToken(Database& db, const std::string& token, const SessionSettings& settings) {
  SessionCheck check;
  if (settings.machine_key.empty() || token.empty()) return check;
  std::string decoded(token.size(), '\0');
  size_t decoded_size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), token.data(),
                        token.size(), nullptr, &decoded_size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return check;
  }
  decoded.resize(decoded_size);
  const std::string& time_text = settings.time_text;
  if (decoded.compare(0, time_text.size(), time_text) != 0) return check;
  std::string rest = decoded.substr(time_text.size());
  for (size_t digest_size = 0; digest_size <= kMaxDigestText && digest_size < rest.size(); ++digest_size) {
    std::string uid = rest.substr(digest_size);
    // No stored identifier has other bytes (machine add refuses them), and
    // PostgreSQL refuses to compare text that is not UTF-8.
    if (!IsValidMachineId(uid)) continue;
    Account account;
    AccountResult found = FindAccountByMachine(db, uid, &account);
    if (found == AccountResult::kStorageError) {
      check.status = SessionStatus::kStorageError;
      return check;
    }
    if (found != AccountResult::kOk) continue;
    if (EqualInConstantTime(compose_machine_token(uid, settings.machine_key, time_text), token)) {
      check.status = SessionStatus::kValid;
      check.account = account;
      check.machine = true;
      return check;
    }
  }
  return check;
}

}  // namespace

bool HasSessionTokenForm(const std::string& token) {
  return token.size() == kTokenBytes * 2 &&
         std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool OpenSession(Database& db, const Account& account, const SessionSettings& settings, double now,
                 std::string* token) {
  Statement* purge = db.Prepare("DELETE FROM sessions WHERE expires < ?");
  if (!purge) return false;
  purge->Bind(1, now - kExpiredMemorySeconds);
  if (!purge->Run()) return false;

  std::string text = NewTokenText();
  Statement* insert = db.Prepare("INSERT INTO sessions(token_digest, account_id, expires) VALUES(?, ?, ?)");
  if (!insert) return false;
  insert->BindBlob(1, TokenDigest(text));
  insert->Bind(2, account.id);
  insert->Bind(3, now + settings.lifetime_seconds);
  if (!insert->Run()) return false;
  *token = text;
  return true;
}

SessionCheck CheckSession(Database& db, const std::string& token, const SessionSettings& settings, double now,
                          const std::vector<Statement*>& together) {
  SessionCheck check;
  // The session and its account in one lookup: every request makes it.
  Statement* query = db.Prepare(
      "SELECT s.expires, a.id, a.name, a.root_dir_id FROM sessions s LEFT JOIN accounts a ON a.id = s.account_id "
      "WHERE s.token_digest = ?");
  if (!query) {
    check.status = SessionStatus::kStorageError;
    return check;
  }
  query->BindBlob(1, TokenDigest(token));
  if (!together.empty()) {
    std::vector<Statement*> run = {query};
    run.insert(run.end(), together.begin(), together.end());
    if (!db.RunTogether(run)) {
      check.status = SessionStatus::kStorageError;
      return check;
    }
  }
  int rc = query->Step();
  if (rc == kStepDone) return CheckMachineToken(db, token, settings);
  if (rc != kStepRow) {
    check.status = SessionStatus::kStorageError;
    return check;
  }
  double expires = query->Real(0);
  bool has_account = !query->IsNull(1);
  if (has_account) {
    check.account.id = query->Int(1);
    check.account.name = query->Text(2);
    check.account.root_dir_id = query->Int(3);
  }
  query->Reset();
  if (!has_account) {
    check.status = SessionStatus::kUnknown;
  } else {
    check.status = now < expires ? SessionStatus::kValid : SessionStatus::kExpired;
  }
  return check;
}

SessionCheck RenewSession(Database& db, const std::string& token, const SessionSettings& settings, double now,
                          std::string* new_token) {
  SessionCheck check = CheckSession(db, token, settings, now);
  if (check.status != SessionStatus::kValid) return check;
  if (!check.machine) {
    Statement* shorten = db.Prepare("UPDATE sessions SET expires = MIN(expires, ?) WHERE token_digest = ?");
    if (!shorten) {
      check.status = SessionStatus::kStorageError;
      return check;
    }
    shorten->Bind(1, now + settings.grace_seconds);
    shorten->BindBlob(2, TokenDigest(token));
    if (!shorten->Run()) {
      check.status = SessionStatus::kStorageError;
      return check;
    }
  }
  if (!OpenSession(db, check.account, settings, now, new_token)) check.status = SessionStatus::kStorageError;
  return check;
}
