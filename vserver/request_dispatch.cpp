/*
 * Routes a payload by its package type, which is also the number of the field holding the request;
 * the next number is the reply's type and field. A single request passes through PrepareRequest,
 * optionally LookAheadOfTheWriteLock, then ServePrepared and AnswerPrepared, with PreparedRequest
 * carrying the messages and the result code between them. ServeRequest runs these steps in one go
 * without the look. ServeUpdateFiles is a separate path that hands several registrations to one
 * call. Both paths end in FinishReply, which settles the success or refusal fields and serialises
 * the reply.
 */
#include "vserver/request_dispatch.h"

#include <functional>
#include <unordered_map>

#include "protocol/commweb2vs.pb.h"
#include "vserver/recycle_requests.h"
#include "vserver/reply_fields.h"
#include "vserver/session_requests.h"
#include "vserver/sessions.h"
#include "vserver/tree_requests.h"

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using namespace comm_web2vs;

namespace {

using Handler = std::function<int(Database&, const ServiceContext&, const Message&, Message*)>;

// Hides a handler's own message types behind the common Handler signature. The casts are
// unchecked, so the table must pair each type with the handler whose request and reply are the
// Package fields numbered type and type + 1.
template <typename Request, typename Reply>
Handler Wrap(int (*handler)(Database&, const ServiceContext&, const Request&, Reply*)) {
  return [handler](Database& db, const ServiceContext& context, const Message& request, Message* reply) {
    return handler(db, context, static_cast<const Request&>(request), static_cast<Reply*>(reply));
  };
}

const std::unordered_map<int, Handler>& Handlers() {
  // Built once, on first use, which C++ makes safe between threads, and only read afterwards.
  static const std::unordered_map<int, Handler> handlers = {
      {PKG_AUTH_REQ, Wrap(&HandleAuthen)},
      {PKG_UPDATE_TOKEN, Wrap(&HandleUpdateToken)},
      {PKG_CHECK_TOKEN_REQ, Wrap(&HandleCheckToken)},
      {PKG_LIST_DIR, Wrap(&HandleListDir)},
      {PKG_FILE_ALL_VERSION, Wrap(&HandleFileAllVersion)},
      {PKG_UPDATE_FILE, Wrap(&HandleUpdateFile)},
      {PKG_CREATE_DIRECTORY, Wrap(&HandleCreateDirectory)},
      {PKG_CREATE_ONEWAY_ROOT, Wrap(&HandleCreateOnewayRoot)},
      {PKG_DEL_FILE, Wrap(&HandleDelFile)},
      {PKG_DEL_DIR, Wrap(&HandleDelDir)},
      {PKG_RENAME_FILE, Wrap(&HandleRenameFile)},
      {PKG_RENAME_DIR, Wrap(&HandleRenameDir)},
      {PKG_MOVE_FILE, Wrap(&HandleMoveFile)},
      {PKG_MOVE_DIR, Wrap(&HandleMoveDir)},
      {PKG_GET_INFO_BY_CATEGORY, Wrap(&HandleGetInfoByCategory)},
      {PKG_SHOW_RECYCLEBIN, Wrap(&HandleShowRecyclebin)},
      {PKG_RESTORE_FILE, Wrap(&HandleRestoreFile)},
      {PKG_RESTORE_DIR, Wrap(&HandleRestoreDir)},
  };
  return handlers;
}

// The reply payload out, its reply message answering with rc.
bool FinishReply(int rc, Message* reply_member, const Package& out, std::string* reply) {
  if (rc == comm_version::ERR_OK) {
    // Reply types share no base class with is_ok, so the field is found by name; a reply type
    // added to the table needs a bool field of that name.
    reply_member->GetReflection()->SetBool(reply_member, reply_member->GetDescriptor()->FindFieldByName("is_ok"),
                                           true);
  } else {
    MarkRefused(reply_member, rc);
  }
  // Runs last, so what the handler or MarkRefused has set stays and only the gaps get defaults.
  FillMissingRequired(reply_member);
  return out.SerializeToString(reply);
}

}  // namespace

RequestKind KindOfRequest(const std::string& request, std::string* account) {
  Package in;
  // A partial parse is enough to read the type, so a request that lacks required fields is still
  // classed by it.
  if (!in.ParsePartialFromString(request)) return RequestKind::kWrite;
  switch (in.type()) {
    case PKG_AUTH_REQ:
      *account = in.auth_req().username();
      return RequestKind::kLogin;
    case PKG_CHECK_TOKEN_REQ:
    case PKG_LIST_DIR:
    case PKG_FILE_ALL_VERSION:
    case PKG_GET_INFO_BY_CATEGORY:
    case PKG_SHOW_RECYCLEBIN:
      return RequestKind::kRead;
    // A type not listed above counts as a write, so a new request that only reads must be added to
    // the list to be served as one.
    default:
      return RequestKind::kWrite;
  }
}

int LoginReplyCode(const std::string& reply) {
  Package out;
  if (!out.ParsePartialFromString(reply) || out.type() != PKG_REPLY_AUTH_REQ) return -1;
  return out.reply_auth_req().err_code();
}

bool PrepareRequest(const std::string& payload, PreparedRequest* prepared) {
  // The request and its reply live on an arena: a listing's thousands of
  // entries are then allocated in a few blocks and freed at once.
  google::protobuf::ArenaOptions options;
  options.start_block_size = 16 * 1024;
  // Replacing the arena frees the messages of an earlier use. The in and out pointers are set
  // again only on success, so a PreparedRequest that got false must not be served.
  prepared->arena = std::make_unique<google::protobuf::Arena>(options);
  prepared->look.reset();
  Package& in = *google::protobuf::Arena::CreateMessage<Package>(prepared->arena.get());
  if (!in.ParseFromString(payload)) return false;
  int type = in.type();
  // Requests have even numbers and replies the odd number after them: a request numbered 12 would
  // be answered as 13, while 13 itself is refused here.
  if (type % 2 != 0) return false;
  const auto* descriptor = Package::descriptor();
  // ServePrepared uses both field descriptors without testing them, relying on this check. A type
  // that passes but has no handler is still answered, with a refusal.
  if (!descriptor->FindFieldByNumber(type) || !descriptor->FindFieldByNumber(type + 1) ||
      !PackType_IsValid(type + 1)) {
    return false;
  }
  prepared->in = &in;
  prepared->out = google::protobuf::Arena::CreateMessage<Package>(prepared->arena.get());
  return true;
}

void LookAheadOfTheWriteLock(const ServiceContext& context, int64_t sweeps_seen, PreparedRequest* prepared) {
  if (prepared->in->type() == PKG_UPDATE_FILE && prepared->in->has_update_file()) {
    prepared->look = LookAtContent(context, prepared->in->update_file(), sweeps_seen);
  }
}

// Fills only out and rc; serialising is left to AnswerPrepared. Needs a PreparedRequest for which
// PrepareRequest returned true.
void ServePrepared(Database& db, const ServiceContext& context, PreparedRequest* prepared,
                   std::atomic<int64_t>* sweeps) {
  const Package& in = *prepared->in;
  const int type = in.type();
  const auto* descriptor = Package::descriptor();
  const FieldDescriptor* request_field = descriptor->FindFieldByNumber(type);
  const FieldDescriptor* reply_field = descriptor->FindFieldByNumber(type + 1);
  // Each attempt answers afresh.
  Package& out = *prepared->out;
  out.Clear();
  out.set_type(static_cast<PackType>(type + 1));
  // Creates the reply member before any handler runs, so a refusal also has a message to carry its
  // code.
  Message* reply_member = out.GetReflection()->MutableMessage(&out, reply_field);

  // A type without a handler gives ERR_PLATFORM even when its request field is absent; a known
  // type whose field is absent gives ERR_DATA_ERROR.
  auto handler = Handlers().find(type);
  if (handler == Handlers().end()) {
    prepared->rc = comm_version::ERR_PLATFORM;
  } else if (!in.GetReflection()->HasField(in, request_field)) {
    prepared->rc = comm_version::ERR_DATA_ERROR;
  } else if (type == PKG_UPDATE_FILE && prepared->look) {
    // This overload also takes the look and the sweep count, which the table's signature has no
    // room for. An UpdateFile without a look goes through the table like other requests, and
    // sweeps is then not used.
    prepared->rc = HandleUpdateFile(db, context, in.update_file(), out.mutable_reply_update_file(),
                                    *prepared->look, sweeps);
  } else {
    prepared->rc = handler->second(db, context, in.GetReflection()->GetMessage(in, request_field), reply_member);
  }
}

bool AnswerPrepared(const PreparedRequest& prepared, std::string* reply) {
  const Package& out = *prepared.out;
  // The reply's field is found from the type ServePrepared set, so a serving must come first.
  const FieldDescriptor* reply_field = Package::descriptor()->FindFieldByNumber(out.type());
  Message* reply_member = out.GetReflection()->MutableMessage(prepared.out, reply_field);
  return FinishReply(prepared.rc, reply_member, out, reply);
}

bool ServeRequest(Database& db, const ServiceContext& context, const std::string& request, std::string* reply) {
  PreparedRequest prepared;
  if (!PrepareRequest(request, &prepared)) return false;
  // No look was taken, so the sweep count would not be used and null is passed.
  ServePrepared(db, context, &prepared, nullptr);
  return AnswerPrepared(prepared, reply);
}

// A filter by form only: it asks neither whether the session exists nor whether required fields
// are set. ServeUpdateFiles parses each payload again in full.
bool MayServeUpdateFileJointly(const std::string& request) {
  Package in;
  // A registration of a new file only is checked the ordinary way.
  return in.ParsePartialFromString(request) && in.type() == PKG_UPDATE_FILE &&
         HasSessionTokenForm(in.update_file().token()) && !in.update_file().create_only();
}

JointServed ServeUpdateFiles(Database& db, const ServiceContext& context,
                             const std::vector<const std::string*>& requests, std::vector<std::string>* replies,
                             std::atomic<int64_t>* sweeps) {
  google::protobuf::Arena arena;
  std::vector<const UpdateFile*> parsed;
  std::vector<Package*> outs;
  std::vector<ReplyUpdateFile*> members;
  // Everything is parsed before the database is used, so one unsuitable payload turns the whole
  // group away with nothing changed. The vectors stay in step: position i in each belongs to
  // requests[i], and the arena keeps the messages alive until the replies are made.
  for (const std::string* request : requests) {
    Package& in = *google::protobuf::Arena::CreateMessage<Package>(&arena);
    if (!in.ParseFromString(*request) || in.type() != PKG_UPDATE_FILE || !in.has_update_file()) {
      return JointServed::kNotServed;
    }
    parsed.push_back(&in.update_file());
    Package& out = *google::protobuf::Arena::CreateMessage<Package>(&arena);
    out.set_type(PKG_REPLY_UPDATE_FILE);
    outs.push_back(&out);
    members.push_back(out.mutable_reply_update_file());
  }
  std::vector<int> rcs;
  JointServed served = HandleUpdateFiles(db, context, parsed, members, &rcs, sweeps);
  if (served != JointServed::kServed) return served;
  // Replies is written only once the group has been served; on the earlier returns the caller's
  // vector is left as it was.
  replies->assign(requests.size(), std::string());
  for (size_t i = 0; i < requests.size(); ++i) {
    // A reply that cannot be made after the commit ends the connections.
    if (!FinishReply(rcs[i], members[i], *outs[i], &(*replies)[i])) return JointServed::kFailed;
  }
  return JointServed::kServed;
}
