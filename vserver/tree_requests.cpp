/*
 * Answers the client's requests on the tree of directories, files and versions by turning each
 * message into calls on the store and copying the resulting records into the reply. A handler
 * first refuses what the request alone shows to be wrong, then passes a lambda to InStore, which
 * opens the transaction, checks the token and hands the lambda the account's scope and the time.
 * Registering a version also needs its content in the finish directory; that look may happen
 * before the transaction, and the sweep count decides whether it still stands inside.
 * HandleUpdateFiles goes around InStore: it registers a group in one store call and reports when
 * the requests were not served that way.
 */
#include "vserver/tree_requests.h"

#include <atomic>
#include <optional>

#include "vserver/content_check.h"
#include "vserver/names.h"
#include "vserver/reply_fields.h"
#include "vserver/session_requests.h"
#include "vserver/sessions.h"
#include "vserver/tree_store.h"
#include "vserver/wall_clock.h"

using namespace comm_version;

namespace {

// The used-size category of GetInfoByCategory and its entry's name.
constexpr int kUsedSizeCategory = 3;
const char kUsedSizeName[] = "nimbora_used_size";

// No statement to run with the session check.
std::vector<Statement*> NothingAhead() { return {}; }

// Checks the token, then runs body(scope, now) in one transaction, which is
// committed only when body succeeds. The statements that ahead() binds, in
// the transaction, run with the session check (CheckSession's together);
// body reads them.
template <typename Body, typename Ahead = decltype(&NothingAhead)>
int InStore(Database& db, const ServiceContext& context, const std::string& token, TransactionKind kind, Body body,
            Ahead ahead = &NothingAhead) {
  // Leaving by any return before Commit abandons the transaction, so a refusal needs no cleanup of
  // its own.
  Transaction transaction(db, kind);
  if (!transaction.began()) return ERR_SYS_ERROR;
  // Read after the transaction has begun, since beginning a write can wait for another writer. The
  // session check and body share this one time.
  double now = WallSeconds();
  // ahead() is evaluated as an argument, so its statements are bound before CheckSession starts
  // and have been run by the time body reads them.
  SessionCheck check = CheckSession(db, token, context.sessions, now, ahead());
  if (check.status != SessionStatus::kValid) return TokenRefusal(check.status);
  // The scope comes from the session's account and not from the request, so the ids a client sends
  // are looked up within its own account and root.
  StoreScope scope{check.account.id, check.account.root_dir_id};
  int rc = body(scope, now);
  if (rc != ERR_OK) return rc;
  // When the commit fails, body may already have filled the reply; only the return code tells
  // whether the reply counts.
  return transaction.Commit() ? ERR_OK : ERR_SYS_ERROR;
}

// Every store lives in group 0; no other group exists.
bool IsKnownGroup(int64_t group_id) { return group_id == 0; }

}  // namespace

// Option 0 answers with the directory alone, any other option with its children too. The reads
// bound by ahead below are shared with list through the local reads, which InStore fills and
// consumes in that order.
int HandleListDir(Database& db, const ServiceContext& context, const cw::ListDir& request, cw::ReplyListDir* reply) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  ListingReads reads;
  auto list = [&](const StoreScope& scope, double) {
    if (request.option() == 0) {
      DirRecord dir;
      int rc = LookupDir(db, scope, request.dir_id(), &dir);
      if (rc == ERR_OK) FillDirStruct(dir, reply->mutable_current_dir());
      return rc;
    }
    DirListing listing;
    // A null reads.lookup means nothing was bound ahead, as for the root; ListDirectory then runs
    // the queries itself. Both ways fill the same DirListing.
    int rc = reads.lookup ? ReadListing(scope, reads, &listing) : ListDirectory(db, scope, request.dir_id(), &listing);
    if (rc != ERR_OK) return rc;
    FillDirStruct(listing.dir, reply->mutable_current_dir());
    for (const DirRecord& child : listing.dirs) FillDirStruct(child, reply->add_subdirs());
    for (const DirRecord& child : listing.deleted_dirs) FillDirStruct(child, reply->add_del_subdirs());
    for (const FileRecord& child : listing.files) FillFileStruct(child, reply->add_subfiles());
    for (const FileRecord& child : listing.deleted_files) FillFileStruct(child, reply->add_del_subfiles());
    // The counts are set after FillDirStruct and taken from the lists just sent, so they agree
    // with the entries in the reply: three live and one deleted subdirectory give subdir_num 3 and
    // del_subdir_num 1.
    auto* current = reply->mutable_current_dir();
    current->set_subdir_num(static_cast<int64_t>(listing.dirs.size()));
    current->set_subfile_num(static_cast<int64_t>(listing.files.size()));
    current->set_del_subdir_num(static_cast<int64_t>(listing.deleted_dirs.size()));
    current->set_del_subfile_num(static_cast<int64_t>(listing.deleted_files.size()));
    // The lambda's return type is deduced, so all its returns must have one type; the cast matches
    // the int of rc.
    return static_cast<int>(ERR_OK);
  };
  // A listing's reads go with the session check, but for the root's.
  auto ahead = [&] {
    // Option 0 needs no children, so nothing is bound for it and list does its single lookup
    // later.
    if (request.option() == 0 || !BindListingAhead(db, request.dir_id(), &reads)) return NothingAhead();
    return reads.All();
  };
  return InStore(db, context, request.token(), TransactionKind::kRead, list, ahead);
}

// Sends the file's current state and its versions, both read from the statements that ran together
// with the session check. Unlike HandleListDir it has no second way to read them.
int HandleFileAllVersion(Database& db, const ServiceContext& context, const cw::FileAllVersion& request,
                         cw::ReplyFileAllVersion* reply) {
  if (!IsKnownGroup(request.group_id())) return ERR_GRP_NOT_EXISTS;
  HistoryReads reads;
  auto ahead = [&] {
    return BindHistoryAhead(db, request.fileid(), request.earlier_holders(), &reads) ? reads.All() : NothingAhead();
  };
  return InStore(db, context, request.token(), TransactionKind::kRead, [&](const StoreScope& scope, double) {
    FileRecord file;
    std::vector<VersionRecord> versions;
    // Binding ahead did not succeed, so there are no rows to read. This is told only after the
    // token was accepted, because InStore checks that first.
    if (!reads.lookup) return static_cast<int>(ERR_SYS_ERROR);
    int rc = ReadHistory(scope, reads, &file, &versions);
    if (rc != ERR_OK) return rc;
    reply->set_fileid(file.id);
    reply->set_latestid(file.vercode);
    reply->set_filename(file.name);
    reply->set_pdirid(file.dir_id);
    reply->set_is_deleted(file.deleted);
    for (const VersionRecord& version : versions) {
      cw::VersionInfo* info = reply->add_versions();
      info->set_vercode(version.vercode);
      info->mutable_attr()->set_size(version.size);
      info->mutable_attr()->set_hash(version.hash);
      info->set_create_time(version.create_time);
      // A version record holds a single time, which serves as both the creation and the
      // confirmation time.
      info->set_confirm_time(version.create_time);
      info->set_actionid(version.action_id);
      // The modification time is kept with the file and belongs to its current version only. With
      // versions 1, 2 and 3 and file.vercode 3, only version 3 gets one; it stays unset when the
      // client never gave any.
      if (version.vercode == file.vercode && file.has_modify_time) info->set_modify_time(file.modify_time);
    }
    return static_cast<int>(ERR_OK);
  }, ahead);
}

namespace {

// What HandleUpdateFile checks before its transaction.
int CheckUpdateFileRequest(const cw::UpdateFile& request) {
  // Needs neither the database nor the session, so a malformed request is refused without
  // occupying the write transaction.
  if (!IsKnownGroup(request.group_id())) return ERR_GRP_NOT_EXISTS;
  if (!IsValidEntryName(request.file_name())) return ERR_INVALIDE_NAME;
  return ERR_OK;
}

// Describes the version just registered. create_time is therefore filled from version_time, the
// time of that version, and the finish and group ids are constantly 0.
void FillUpdateFileReply(const FileRecord& file, cw::ReplyUpdateFile* reply) {
  cw::FileInfo* info = reply->mutable_file();
  info->set_fileid(file.id);
  info->set_file_name(file.name);
  info->set_pdirid(file.dir_id);
  info->set_vercode(file.vercode);
  info->set_size(file.size);
  info->set_hash(file.hash);
  info->set_create_time(file.version_time);
  info->set_finish_id(0);
  info->set_actionid(file.action_id);
  info->set_group_id(0);
}

// Keeps a time that was not sent apart from one sent as 0, which a plain double could not do.
std::optional<double> ModifyTimeOf(const cw::UpdateFile& request) {
  return request.has_modify_time() ? std::optional<double>(request.modify_time()) : std::nullopt;
}

// The content's check inside the registration's write transaction: the look
// ahead's when it still stands.
int CheckContentInTransaction(Database& db, const ServiceContext& context, const cw::UpdateFile& request,
                              const ContentLook* look, std::atomic<int64_t>* sweeps) {
  // Set only when ReadSweepCount succeeds, and read only then. Without a look the count is not
  // queried at all.
  int64_t count;
  if (look && ReadSweepCount(db, &count)) {
    // Passes the current count on to the shared counter, so that later looks start from it and are
    // not judged against an outdated one.
    if (sweeps && sweeps->load() != count) sweeps->store(count);
    // A look that stands is used whatever it found: a refusal is returned as it is, without
    // looking at the content a second time.
    if (LookedAheadStands(look->sweeps, count)) return look->rc;
  }
  // Reached without a look, when the count could not be read, or when the look no longer stands.
  // The content is then checked while the write transaction is held.
  return CheckContentFile(context.finish_dir, request.hash(), request.size());
}

// The common path of both HandleUpdateFile overloads; look and sweeps are null when nothing was
// looked at ahead. Inside the transaction the order is content, finish directory, free name,
// registration, and the first refusal ends it with nothing committed.
int RegisterRequested(Database& db, const ServiceContext& context, const cw::UpdateFile& request,
                      cw::ReplyUpdateFile* reply, const ContentLook* look, std::atomic<int64_t>* sweeps) {
  int rc = CheckUpdateFileRequest(request);
  if (rc != ERR_OK) return rc;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double now) {
    // Told only after the token: a caller without a session learns nothing
    // about the finish directory.
    int rc = CheckContentInTransaction(db, context, request, look, sweeps);
    if (rc != ERR_OK) return rc;
    // Content found in a directory that is not the store's own must not be registered, so this has
    // to pass before RegisterVersion even when the content check succeeded.
    if (!IsTheStoresFinishDirectory(context.finish_dir, context.finish_guard.get())) {
      return static_cast<int>(ERR_SYS_ERROR);
    }
    // Checked in the same write transaction as the registration: no other
    // writer can take the name in between.
    if (request.create_only()) {
      rc = CheckNameFree(db, scope, request.pdirid(), request.file_name());
      if (rc != ERR_OK) return rc;
    }
    FileRecord file;
    const std::optional<double> modify_time = ModifyTimeOf(request);
    // A null pointer tells RegisterVersion that the client sent no modification time. The pointer
    // refers to the local modify_time, which outlives the call.
    rc = RegisterVersion(db, scope, request.pdirid(), request.file_name(), request.size(), request.hash(), now, &file,
                         modify_time ? &*modify_time : nullptr);
    if (rc == ERR_OK) FillUpdateFileReply(file, reply);
    return rc;
  });
}

}  // namespace

// Does the file check without a database, so it can run before the write transaction is taken.
// sweeps_seen must have been read before this call: a sweep that runs during the look then shows
// as a changed count in CheckContentInTransaction.
ContentLook LookAtContent(const ServiceContext& context, const cw::UpdateFile& request, int64_t sweeps_seen) {
  return {sweeps_seen, CheckContentFile(context.finish_dir, request.hash(), request.size())};
}

int HandleUpdateFile(Database& db, const ServiceContext& context, const cw::UpdateFile& request,
                     cw::ReplyUpdateFile* reply) {
  return RegisterRequested(db, context, request, reply, nullptr, nullptr);
}

int HandleUpdateFile(Database& db, const ServiceContext& context, const cw::UpdateFile& request,
                     cw::ReplyUpdateFile* reply, const ContentLook& look, std::atomic<int64_t>* sweeps) {
  return RegisterRequested(db, context, request, reply, &look, sweeps);
}

// Registers a group of uploads with one store call. On kServed, rcs and the replies of the
// successful requests are the answers. On the other results rcs must not be used: it starts as
// ERR_OK and may still say so for requests that were never registered.
JointServed HandleUpdateFiles(Database& db, const ServiceContext& context,
                              const std::vector<const cw::UpdateFile*>& requests,
                              const std::vector<cw::ReplyUpdateFile*>& replies, std::vector<int>* rcs,
                              std::atomic<int64_t>* sweeps) {
  rcs->assign(requests.size(), ERR_OK);
  // Read before the contents are looked at (RegisterVersionsInOneCall).
  const int64_t sweeps_seen = sweeps->load();
  // registrations, asked and contents grow together, one entry for each request that passed its
  // check, and asked[k] is that request's index. If the second of three requests has a bad name,
  // asked is {0, 2} and entry 1 of the results belongs to requests[2].
  std::vector<Registration> registrations;
  std::vector<size_t> asked;
  std::vector<int> contents;
  // Looked at once for the group: content in another directory is no content.
  const bool theStoresFinish = IsTheStoresFinishDirectory(context.finish_dir, context.finish_guard.get());
  for (size_t i = 0; i < requests.size(); ++i) {
    const cw::UpdateFile& request = *requests[i];
    (*rcs)[i] = CheckUpdateFileRequest(request);
    // A refused request keeps its code in rcs and is left out of the call; the others go on
    // without it.
    if ((*rcs)[i] != ERR_OK) continue;
    // Told only to a valid session.
    int content = CheckContentFile(context.finish_dir, request.hash(), request.size());
    // The content's own refusal takes precedence over the wrong directory, the same order as in
    // RegisterRequested.
    if (content == ERR_OK && !theStoresFinish) content = ERR_SYS_ERROR;
    // A request whose content is refused is still passed on, with content_ok false, because its
    // token has to be checked before the client may hear about the content.
    registrations.push_back({TokenDigest(request.token()), content == ERR_OK, request.pdirid(), request.file_name(),
                             request.size(), request.hash(), ModifyTimeOf(request)});
    asked.push_back(i);
    contents.push_back(content);
  }
  // Every request was refused by its own check, or there was none, so rcs is already complete and
  // no transaction is needed.
  if (asked.empty()) return JointServed::kServed;
  Transaction together(db, TransactionKind::kWrite);
  if (!together.began()) return JointServed::kNotServed;
  // The call is the only statement: a transaction of its own ends with it.
  const bool own = !together.nested();
  // Not done inside an outer transaction: a commit sent along with the call would end the outer
  // one too, before its owner is finished.
  if (own) db.CommitWithNextStatement();
  std::vector<int> results;
  std::vector<FileRecord> files;
  // Starts at the count seen, so a call that reports no other count causes no store below.
  int64_t sweeps_now = sweeps_seen;
  JointRegistration done = RegisterVersionsInOneCall(db, sweeps_seen, registrations, WallSeconds(), &results, &files,
                                                     &sweeps_now);
  // Comes before the result is examined, so a new count is kept even when the group is not served
  // and the next look can start from it.
  if (sweeps_now != sweeps_seen) sweeps->store(sweeps_now);
  if (done == JointRegistration::kFailed) {
    // Undone with the transaction or savepoint, unless the call's own
    // transaction has ended: its COMMIT was sent, and whether it happened
    // is not known.
    return own && !db.InTransaction() ? JointServed::kFailed : JointServed::kNotServed;
  }
  if (done != JointRegistration::kDone) {
    // Nothing was changed; the ordinary way tells every refusal.
    together.Commit();
    return JointServed::kNotServed;
  }
  // Relies on results and files having one entry per registration in the same order. Content
  // refused earlier answers with the code from contents; files[k] is read only for a successful
  // registration.
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t i = asked[k];
    (*rcs)[i] = registrations[k].content_ok ? results[k] : contents[k];
    if ((*rcs)[i] == ERR_OK) FillUpdateFileReply(files[k], replies[i]);
  }
  // The replies are filled by now, but a failed commit makes them void.
  return together.Commit() ? JointServed::kServed : JointServed::kFailed;
}

int HandleCreateDirectory(Database& db, const ServiceContext& context, const cw::CreateDirectory& request,
                          cw::ReplyCreateDirectory* reply) {
  if (!IsKnownGroup(request.group_id())) return ERR_GRP_NOT_EXISTS;
  if (!IsValidEntryName(request.dir_name())) return ERR_INVALIDE_NAME;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double now) {
    DirRecord dir;
    // The 0 is the directory's type, where HandleCreateOnewayRoot passes kOnewayRootType.
    int rc = CreateDirectory(db, scope, request.parent_dirid(), request.dir_name(), 0, now, &dir);
    if (rc != ERR_OK) return rc;
    cw::DirectoryInfo* info = reply->mutable_dir();
    info->set_dirid(dir.id);
    info->set_dir_name(dir.name);
    info->set_parent_dirid(dir.parent_id);
    info->set_create_time(dir.create_time);
    info->set_finish_id(0);
    info->set_actionid(dir.action_id);
    info->set_group_id(0);
    info->set_parent_dir_groupid(0);
    info->set_group_root(0);
    return static_cast<int>(ERR_OK);
  });
}

// The request is not checked for a group, and the parent passed on is a fixed 0 instead of one
// chosen by the client.
int HandleCreateOnewayRoot(Database& db, const ServiceContext& context, const cw::CreateOnewayRoot& request,
                           cw::ReplyCreateOnewayRoot* reply) {
  if (!IsValidEntryName(request.dir_name())) return ERR_INVALIDE_NAME;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double now) {
    DirRecord dir;
    int rc = CreateDirectory(db, scope, 0, request.dir_name(), kOnewayRootType, now, &dir);
    if (rc == ERR_OK) FillDirStruct(dir, reply->mutable_dir_info());
    return rc;
  });
}

namespace {

// ERR_OK when a change carries no SeenAt or its entry is still where the
// client saw it; otherwise the entry's refusal as missing (CheckFileSeenAt).
template <typename Request>
int FileSeenElsewhere(Database& db, const StoreScope& scope, int64_t file_id, const Request& request) {
  // Without seen_at the change applies to the entry wherever it is now.
  if (!request.has_seen_at()) return ERR_OK;
  return CheckFileSeenAt(db, scope, file_id, request.seen_at().pdir_id(), request.seen_at().name());
}

// The same check for directories. It is a template because the delete, rename and move messages
// are separate types that share only the names of their accessors.
template <typename Request>
int DirSeenElsewhere(Database& db, const StoreScope& scope, int64_t dir_id, const Request& request) {
  if (!request.has_seen_at()) return ERR_OK;
  return CheckDirSeenAt(db, scope, dir_id, request.seen_at().pdir_id(), request.seen_at().name());
}

}  // namespace

int HandleDelFile(Database& db, const ServiceContext& context, const cw::DelFile& request, cw::ReplyDelFile*) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double) {
    // Any nonzero code is a refusal, which relies on ERR_OK being 0. Check and deletion share one
    // write transaction, so the file cannot be moved between them.
    if (int moved = FileSeenElsewhere(db, scope, request.file_id(), request)) return moved;
    return DeleteFile(db, scope, request.file_id(), request.permanent());
  });
}

int HandleDelDir(Database& db, const ServiceContext& context, const cw::DelDir& request, cw::ReplyDelDir*) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double) {
    // Must come before DeleteDir: a client with an outdated view would otherwise delete a
    // directory that has since been moved or renamed.
    if (int moved = DirSeenElsewhere(db, scope, request.dir_id(), request)) return moved;
    return DeleteDir(db, scope, request.dir_id(), request.permanent());
  });
}

int HandleRenameFile(Database& db, const ServiceContext& context, const cw::RenameFile& request,
                     cw::ReplyRenameFile* reply) {
  if (!IsKnownGroup(request.group_id())) return ERR_GRP_NOT_EXISTS;
  if (!IsValidEntryName(request.filename())) return ERR_INVALIDE_NAME;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double) {
    // Compares with the place and name before the change, so it has to run ahead of RenameFile.
    if (int moved = FileSeenElsewhere(db, scope, request.fileid(), request)) return moved;
    FileRecord file;
    int rc = RenameFile(db, scope, request.fileid(), request.filename(), &file);
    if (rc == ERR_OK) FillFileStruct(file, reply->mutable_file());
    return rc;
  });
}

int HandleRenameDir(Database& db, const ServiceContext& context, const cw::RenameDir& request,
                    cw::ReplyRenameDir* reply) {
  if (!IsKnownGroup(request.group_id())) return ERR_GRP_NOT_EXISTS;
  if (!IsValidEntryName(request.dirname())) return ERR_INVALIDE_NAME;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double) {
    if (int moved = DirSeenElsewhere(db, scope, request.dirid(), request)) return moved;
    DirRecord dir;
    int rc = RenameDir(db, scope, request.dirid(), request.dirname(), &dir);
    if (rc == ERR_OK) FillDirStruct(dir, reply->mutable_dir());
    return rc;
  });
}

int HandleMoveFile(Database& db, const ServiceContext& context, const cw::MoveFile& request,
                   cw::ReplyMoveFile* reply) {
  // Both the group the file leaves and the one it enters have to exist.
  if (!IsKnownGroup(request.grp_id()) || !IsKnownGroup(request.new_grp_id())) return ERR_GRP_NOT_EXISTS;
  // The new name is optional and checked only when sent; a plain move carries none.
  if (request.has_new_name() && !IsValidEntryName(request.new_name())) return ERR_INVALIDE_NAME;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double) {
    if (int moved = FileSeenElsewhere(db, scope, request.file_id(), request)) return moved;
    FileRecord file;
    // new_name() yields the field's default when the client sent no name, so MoveFile has to tell
    // a plain move from a renaming one by the string alone.
    int rc = MoveFile(db, scope, request.file_id(), request.new_pdir_id(), request.new_name(), &file);
    if (rc == ERR_OK) FillFileStruct(file, reply->mutable_file_info());
    return rc;
  });
}

int HandleMoveDir(Database& db, const ServiceContext& context, const cw::MoveDir& request, cw::ReplyMoveDir* reply) {
  if (!IsKnownGroup(request.grp_id()) || !IsKnownGroup(request.new_grp_id())) return ERR_GRP_NOT_EXISTS;
  if (request.has_new_name() && !IsValidEntryName(request.new_name())) return ERR_INVALIDE_NAME;
  return InStore(db, context, request.token(), TransactionKind::kWrite, [&](const StoreScope& scope, double) {
    if (int moved = DirSeenElsewhere(db, scope, request.dir_id(), request)) return moved;
    DirRecord dir;
    // Moves and renames in one store call, so the directory is not left moved under its old name
    // if the new one is refused.
    int rc = MoveDir(db, scope, request.dir_id(), request.new_pdir_id(), request.new_name(), &dir);
    if (rc == ERR_OK) FillDirStruct(dir, reply->mutable_dir_info());
    return rc;
  });
}

int HandleGetInfoByCategory(Database& db, const ServiceContext& context, const cw::GetInfoByCategory& request,
                            cw::ReplyGetInfoByCategory* reply) {
  if (!IsKnownGroup(request.grp_id())) return ERR_GRP_NOT_EXISTS;
  // Only one category is answered; any other is refused before a transaction begins, and so before
  // the token is looked at.
  if (request.category() != kUsedSizeCategory) return ERR_DATA_ERROR;
  return InStore(db, context, request.token(), TransactionKind::kRead, [&](const StoreScope& scope, double) {
    int64_t bytes = 0;
    int64_t files = 0;
    // Yields both figures of the single entry: the bytes become its size, the count of files its
    // number.
    int rc = UsedBytes(db, scope, &bytes, &files);
    if (rc != ERR_OK) return rc;
    cw::CategoryInfo* info = reply->add_category_info();
    info->set_size(bytes);
    info->set_category(kUsedSizeCategory);
    info->set_name(kUsedSizeName);
    info->set_number(files);
    return static_cast<int>(ERR_OK);
  });
}
