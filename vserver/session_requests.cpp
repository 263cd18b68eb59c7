/*
 * Answers password logins, token renewals and token checks by joining the account and session
 * functions to database transactions. Logins and renewals use a write transaction and fill the
 * reply after its commit, so a client is never handed a token that was not stored.
 */
#include "vserver/session_requests.h"

#include "build_settings.h"
#include "vserver/wall_clock.h"

using namespace comm_version;

int TokenRefusal(SessionStatus status) {
  switch (status) {
    case SessionStatus::kValid: return ERR_OK;
    case SessionStatus::kExpired: return ERR_TOKEN_TIMEOUT;
    case SessionStatus::kUnknown: return ERR_TOKEN_ERROR;
    case SessionStatus::kStorageError: return ERR_SYS_ERROR;
  }
  return ERR_UNKNOWN;
}

int HandleAuthen(Database& db, const ServiceContext& context, const comm_web2vs::AuthenReq& request,
                 comm_web2vs::ReplyAuthenReq* reply) {
  Account account;
  // Checked before the write transaction begins, so that the slow password hash does not hold up
  // other writers.
  AccountResult checked = CheckPassword(db, request.username(), request.pwd_hash(), &account);
  if (checked == AccountResult::kStorageError) return ERR_SYS_ERROR;
  // Every refusal gives the same code, whatever its cause.
  if (checked != AccountResult::kOk) return ERR_PWD_ERROR;

  Transaction transaction(db, TransactionKind::kWrite);
  std::string token;
  if (!transaction.began() || !OpenSession(db, account, context.sessions, WallSeconds(), &token) ||
      !transaction.Commit()) {
    return ERR_SYS_ERROR;
  }
  reply->set_err_code(ERR_OK);
  reply->set_token(token);
  // A duration in seconds, not a point in time: a lifetime of 3600 is sent as 3600.
  reply->set_expired_time(context.sessions.lifetime_seconds);
  reply->set_uid(account.id);
  reply->set_version(NIMBORA_VERSION);
  return ERR_OK;
}

int HandleUpdateToken(Database& db, const ServiceContext& context, const comm_web2vs::UpdateToken& request,
                      comm_web2vs::ReplyUpdateToken* reply) {
  Transaction transaction(db, TransactionKind::kWrite);
  if (!transaction.began()) return ERR_SYS_ERROR;
  std::string token;
  SessionCheck check = RenewSession(db, request.token(), context.sessions, WallSeconds(), &token);
  // A renewal can fail after the old token's expiry was already shortened; leaving without Commit
  // keeps that change from being committed.
  if (check.status != SessionStatus::kValid) return TokenRefusal(check.status);
  if (!transaction.Commit()) return ERR_SYS_ERROR;
  reply->set_token(token);
  reply->set_expired_time(context.sessions.lifetime_seconds);
  reply->set_username(check.account.name);
  reply->set_uid(check.account.id);
  return ERR_OK;
}

int HandleCheckToken(Database& db, const ServiceContext& context, const comm_web2vs::CheckToken& request,
                     comm_web2vs::ReplyCheckToken* reply) {
  Transaction transaction(db, TransactionKind::kRead);
  if (!transaction.began()) return ERR_SYS_ERROR;
  SessionCheck check = CheckSession(db, request.token(), context.sessions, WallSeconds());
  // The other two results carry no account to name.
  if (check.status == SessionStatus::kValid || check.status == SessionStatus::kExpired) {
    reply->set_username(check.account.name);
    reply->set_uid(check.account.id);
  }
  return TokenRefusal(check.status);
}
