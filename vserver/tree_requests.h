// The store requests: listing, versions, registering versions, creating,
// deleting, renaming and moving entries, and the used size. Each checks the
// token and runs in one transaction; an account reaches only its own store,
// whose root is directory 0 of group 0 (the only group). Each returns 0
// (ERR_OK) or the ErrCode of the refusal. Any thread, with its Database.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "protocol/commweb2vs.pb.h"
#include "vserver/database.h"
#include "vserver/service_context.h"

namespace cw = comm_web2vs;

int HandleListDir(Database& db, const ServiceContext& context, const cw::ListDir& request, cw::ReplyListDir* reply);
int HandleFileAllVersion(Database& db, const ServiceContext& context, const cw::FileAllVersion& request,
                         cw::ReplyFileAllVersion* reply);
// A registration's content as looked at before its write transaction, off
// the write lock (on SQLite, whose reads are cheap): the store's count of
// content sweeps as seen before the look (ReadSweepCount), and the content's
// check (CheckContentFile). HandleUpdateFile takes the check for true when it
// reads the same even count inside its transaction (LookedAheadStands), and
// checks the content again otherwise.
struct ContentLook {
  int64_t sweeps = -1;
  int rc = 0;
};
ContentLook LookAtContent(const ServiceContext& context, const cw::UpdateFile& request, int64_t sweeps_seen);

int HandleUpdateFile(Database& db, const ServiceContext& context, const cw::UpdateFile& request,
                     cw::ReplyUpdateFile* reply);
// With the content's look ahead, and *sweeps the count of sweeps seen last,
// which it keeps up to date.
int HandleUpdateFile(Database& db, const ServiceContext& context, const cw::UpdateFile& request,
                     cw::ReplyUpdateFile* reply, const ContentLook& look, std::atomic<int64_t>* sweeps);
// How HandleUpdateFiles ended.
enum class JointServed {
  kServed,     // every result stands (committed, or kept in the caller's transaction)
  kNotServed,  // nothing of it stands: each request is to be served on its own
  kFailed,     // its own transaction's commit failed or was lost: no result is known
};

// HandleUpdateFile of several requests at once, for PostgreSQL: the same
// checks and results, with every session checked and every registration made
// in one call to the database. Inside the caller's write transaction it is a
// savepoint of it; otherwise it is a transaction of its own, committed in the
// call's round trip. Not served when the call failed, a token has no valid
// stored session, or a content sweep removed files since *sweeps (the store's
// count of them, kept up to date here) was read. When served, (*rcs)[i] is
// the i-th request's result, and its reply is filled when that is ERR_OK.
JointServed HandleUpdateFiles(Database& db, const ServiceContext& context,
                              const std::vector<const cw::UpdateFile*>& requests,
                              const std::vector<cw::ReplyUpdateFile*>& replies, std::vector<int>* rcs,
                              std::atomic<int64_t>* sweeps);
int HandleCreateDirectory(Database& db, const ServiceContext& context, const cw::CreateDirectory& request,
                          cw::ReplyCreateDirectory* reply);
int HandleCreateOnewayRoot(Database& db, const ServiceContext& context, const cw::CreateOnewayRoot& request,
                           cw::ReplyCreateOnewayRoot* reply);
int HandleDelFile(Database& db, const ServiceContext& context, const cw::DelFile& request, cw::ReplyDelFile* reply);
int HandleDelDir(Database& db, const ServiceContext& context, const cw::DelDir& request, cw::ReplyDelDir* reply);
int HandleRenameFile(Database& db, const ServiceContext& context, const cw::RenameFile& request,
                     cw::ReplyRenameFile* reply);
int HandleRenameDir(Database& db, const ServiceContext& context, const cw::RenameDir& request,
                    cw::ReplyRenameDir* reply);
int HandleMoveFile(Database& db, const ServiceContext& context, const cw::MoveFile& request, cw::ReplyMoveFile* reply);
int HandleMoveDir(Database& db, const ServiceContext& context, const cw::MoveDir& request, cw::ReplyMoveDir* reply);
int HandleGetInfoByCategory(Database& db, const ServiceContext& context, const cw::GetInfoByCategory& request,
                            cw::ReplyGetInfoByCategory* reply);
