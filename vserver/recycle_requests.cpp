/*
 * Refuses a bad group, index or name before any database work, then does the rest through InStore.
 * InStore opens the transaction, turns the token into a StoreScope and hands that to the handler's
 * lambda, which calls the recycle store for that account. The listing fills its reply inside the
 * lambda, while the two restores set theirs only after the commit has succeeded.
 */
#include "vserver/recycle_requests.h"

#include <algorithm>

#include "vserver/names.h"
#include "vserver/recycle_store.h"
#include "vserver/reply_fields.h"
#include "vserver/session_requests.h"
#include "vserver/wall_clock.h"

using namespace comm_version;
namespace cw = comm_web2vs;

namespace {

// The most entries one ShowRecyclebin page holds, whatever num asks for.
constexpr int64_t kMaxPageEntries = 1000;

// Checks the token, then runs body(scope) in one transaction, committed only
// when body succeeds.
template <typename Body>
int InStore(Database& db, const ServiceContext& context, const std::string& token, TransactionKind kind, Body body) {
  Transaction transaction(db, kind);
  if (!transaction.began()) return ERR_SYS_ERROR;
  // The token is checked inside the transaction that body uses, and the account found here is the
  // only source of the scope, so no handler takes an account id from its request.
  SessionCheck check = CheckSession(db, token, context.sessions, WallSeconds());
  if (check.status != SessionStatus::kValid) return TokenRefusal(check.status);
  StoreScope scope{check.account.id, check.account.root_dir_id};
  int rc = body(scope);
  if (rc != ERR_OK) return rc;
  return transaction.Commit() ? ERR_OK : ERR_SYS_ERROR;
}

bool IsKnownGroup(int64_t group_id) { return group_id == 0; }

}  // namespace

int HandleShowRecyclebin(Database& db, const ServiceContext& context, const cw::ShowRecyclebin& request,
                         cw::ReplyShowRecyclebin* reply) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  // PostgreSQL rejects a negative OFFSET and SQLite reads it as 0, so it is refused here for both.
  if (request.index() < 0) return ERR_DATA_ERROR;
  // A num of 5000 gives 1000 and -1 gives 0. The lower bound matters because SQLite takes a
  // negative LIMIT as no limit; with 0 the reply still carries the total.
  int64_t count = std::clamp<int64_t>(request.num(), 0, kMaxPageEntries);
  return InStore(db, context, request.token(), TransactionKind::kRead, [&](const StoreScope& scope) {
    RecycleBinPage page;
    int rc = ListRecycleBin(db, scope, request.index(), count, &page);
    if (rc != ERR_OK) return rc;
    reply->set_total_num(page.total);
    for (const FileRecord& file : page.files) FillFileStruct(file, reply->add_del_files());
    for (const DirRecord& dir : page.dirs) FillDirStruct(dir, reply->add_del_dirs());
    // The cast keeps the lambda's return type int, as in its other return.
    return static_cast<int>(ERR_OK);
  });
}

int HandleRestoreFile(Database& db, const ServiceContext& context, const cw::RestoreFile& request,
                      cw::ReplyRestoreFile* reply) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  if (!request.new_name().empty() && !IsValidEntryName(request.new_name())) return ERR_INVALIDE_NAME;
  int rc = InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope) {
    FileRecord restored;
    return RestoreFile(db, scope, request.file_id(), request.has_new_pdir_id(), request.new_pdir_id(),
                       request.new_name(), request.deletion_action_id(), &restored);
  });
  // InStore has committed by now, so placed is never set for a restore that was not kept.
  if (rc == ERR_OK && request.has_new_pdir_id()) reply->set_placed(true);
  return rc;
}

int HandleRestoreDir(Database& db, const ServiceContext& context, const cw::RestoreDir& request,
                     cw::ReplyRestoreDir* reply) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  if (!request.new_name().empty() && !IsValidEntryName(request.new_name())) return ERR_INVALIDE_NAME;
  int rc = InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope) {
    DirRecord restored;
    return RestoreDir(db, scope, request.dir_id(), request.has_new_pdir_id(), request.new_pdir_id(),
                      request.new_name(), request.deletion_action_id(), &restored);
  });
  if (rc == ERR_OK && request.has_new_pdir_id()) reply->set_placed(true);
  return rc;
}
