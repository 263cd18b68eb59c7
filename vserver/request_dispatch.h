// Turns one request payload into its one reply payload: parses the Package,
// calls the handler of its type, and answers every other request type of the
// catalogue with a refusal of the matching reply type. Any thread, with the
// thread's own Database.
#pragma once

#include <google/protobuf/arena.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/commweb2vs.pb.h"
#include "vserver/database.h"
#include "vserver/service_context.h"
#include "vserver/tree_requests.h"

// False when the payload is not a request at all (not a Package, or a reply
// type): the caller closes the connection instead of answering.
bool ServeRequest(Database& db, const ServiceContext& context, const std::string& request, std::string* reply);

// ServeRequest in three steps, for requests that wait for the write queue:
// what does not need the write lock is done before it (parsing, and a
// registration's look at its content), and the reply is made after the
// commit, by the request's own thread.
struct PreparedRequest {
  std::unique_ptr<google::protobuf::Arena> arena;  // holds in and out
  comm_web2vs::Package* in = nullptr;
  comm_web2vs::Package* out = nullptr;
  int rc = 0;  // the last serving's ErrCode
  std::optional<ContentLook> look;
};
// Parses the payload; false when it is not a request (as ServeRequest).
bool PrepareRequest(const std::string& payload, PreparedRequest* prepared);
// For a registration, looks at its content (LookAtContent) after reading
// sweeps_seen, the count of content sweeps last seen; other requests are
// left as they are.
void LookAheadOfTheWriteLock(const ServiceContext& context, int64_t sweeps_seen, PreparedRequest* prepared);
// Serves the prepared request, each time afresh (a retry serves it again);
// *sweeps, when given, is kept up to date as HandleUpdateFile's.
void ServePrepared(Database& db, const ServiceContext& context, PreparedRequest* prepared,
                   std::atomic<int64_t>* sweeps);
// The reply payload of the last serving; false when it cannot be made.
bool AnswerPrepared(const PreparedRequest& prepared, std::string* reply);

// Whether the payload is an UpdateFile request that ServeUpdateFiles may
// serve: its token has the form of a login session's, and it does not ask
// for a new file only. Others (a machine token, a create-only request) would
// send the whole joint serving the ordinary way.
bool MayServeUpdateFileJointly(const std::string& request);
// ServeRequest of several UpdateFile payloads at once (HandleUpdateFiles,
// which says how it may end; *sweeps is its count of content sweeps):
// (*replies)[i] answers requests[i] when they were served.
JointServed ServeUpdateFiles(Database& db, const ServiceContext& context,
                             const std::vector<const std::string*>& requests, std::vector<std::string>* replies,
                             std::atomic<int64_t>* sweeps);


// How a request is to be served:
//  - kLogin: a login by password, whose check takes tens of milliseconds, so
//    it is served with no transaction open;
//  - kRead: a request that changes nothing;
//  - kWrite: every other payload (unknown and malformed ones too: serving
//    them decides).
enum class RequestKind { kLogin, kRead, kWrite };

// The request's kind; for a login, *account receives the account it names.
RequestKind KindOfRequest(const std::string& request, std::string* account);

// The ErrCode a login's reply payload carries; -1 when it is not one.
int LoginReplyCode(const std::string& reply);
