#include "protocol/exchange.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mybase/name_text.h"
#include "protocol/commweb2vs.pb.h"
#include "protocol/reconnect.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

class RequestLockGuard {
 public:
  RequestLockGuard() { request_lock().Lock(); }
  ~RequestLockGuard() { request_lock().Unlock(); }
  RequestLockGuard(const RequestLockGuard&) = delete;
  RequestLockGuard& operator=(const RequestLockGuard&) = delete;
};

std::string PackTypeName(int value) {
  const auto* named = comm_web2vs::PackType_descriptor()->FindValueByNumber(value);
  return named != nullptr ? named->name() : std::to_string(value);
}

// The Package member of the given number, checked against the message type
// the caller hands in. A mismatch is a programming error.
const FieldDescriptor* PackageMember(int number, const Message& message) {
  const FieldDescriptor* field = comm_web2vs::Package::descriptor()->FindFieldByNumber(number);
  if (field == nullptr || field->message_type() != message.GetDescriptor()) {
    fprintf(stderr, "Package member %d does not hold a %s\n", number,
            message.GetDescriptor()->full_name().c_str());
    abort();
  }
  return field;
}

bool ReplyIsOk(const Message& reply) {
  const FieldDescriptor* is_ok = reply.GetDescriptor()->FindFieldByName("is_ok");
  return is_ok != nullptr && reply.GetReflection()->GetBool(reply, is_ok);
}

// Whether the server may hold the request's reply back on purpose: a
// password login, after failed ones (vserver/login_throttle.h).
bool MayBeHeldBack(int request_type) { return request_type == comm_web2vs::PKG_AUTH_REQ; }

// Receives one frame and parses it as a Package, printing Q's failure lines.
// patient: waits longer for it (kExchangePatient).
bool ReceivePackage(const std::string& reply_name, comm_web2vs::Package* package, bool patient = false) {
  std::string payload;
  if (!vs_exchange(std::string(), &payload, kExchangeReceive | (patient ? kExchangePatient : 0))) {
    printf("%s Receive Reply Fail!\n", reply_name.c_str());
    return false;
  }
  // A reply member without is_ok (or any required field) fails the parse.
  if (!package->ParsePartialFromString(payload) || !package->IsInitialized()) {
    printf("%s PB Parse Fail!\n", reply_name.c_str());
    return false;
  }
  return true;
}

// What became of one request of a group.
enum class Outcome {
  kNotSent,  // no connection could be opened: the server never saw it
  kUnknown,  // sent (or partly sent), but its reply was not read
  kArrived,  // its reply arrived
};

// The requests' token is replaced when a new login has changed the session
// token since they were made: when they carry the token of before the new
// login, or none, as a request made while another thread's login was under
// way does (a login clears the token until its reply).
void l_RenewToken(const std::string& before, const std::string& after, Message* member) {
  const FieldDescriptor* token = member->GetDescriptor()->FindFieldByName("token");
  if (token == nullptr || token->type() == FieldDescriptor::TYPE_MESSAGE || token->is_repeated()) return;
  std::string scratch;
  const std::string& carried = member->GetReflection()->GetStringReference(*member, token, &scratch);
  if ((carried == before && before != after) || (carried.empty() && !after.empty())) {
    member->GetReflection()->SetString(member, token, after);
  }
}

// Whether a reply that arrived can be the answer to its request. A reply
// names what it answers for (the directory listed, the file registered by
// its parent, name and size, the directory made by its parent and name,
// the entry renamed or moved), so one naming another entry is out of step
// with the requests: a reply sent twice, or one to another request. No
// later reply on that connection can be told apart then. The root may be
// named by its own identifier; replies that name nothing pass.
template <typename Reply, typename Request>
bool RepliesAs(const Message& request, const Message& reply, bool (*matches)(const Request&, const Reply&)) {
  const auto* answer = dynamic_cast<const Reply*>(&reply);
  const auto* asked = dynamic_cast<const Request*>(&request);
  return answer == nullptr || asked == nullptr || matches(*asked, *answer);
}

bool RepliesTo(const Message& request, const Message& reply) {
  using namespace comm_web2vs;
  return RepliesAs<ReplyListDir, ListDir>(request, reply,
                                           [](const ListDir& asked, const ReplyListDir& answer) {
                                             return !answer.has_current_dir() || asked.dir_id() == 0 ||
                                                    answer.current_dir().dir_id() == asked.dir_id();
                                           }) &&
         RepliesAs<ReplyUpdateFile, UpdateFile>(request, reply,
                                                [](const UpdateFile& asked, const ReplyUpdateFile& answer) {
                                                  const FileInfo& file = answer.file();
                                                  return !answer.has_file() ||
                                                         (file.pdirid() == asked.pdirid() &&
                                                          file.size() == asked.size() &&
                                                          FoldedName(file.file_name()) ==
                                                              FoldedName(asked.file_name()));
                                                }) &&
         RepliesAs<ReplyCreateDirectory, CreateDirectory>(
             request, reply,
             [](const CreateDirectory& asked, const ReplyCreateDirectory& answer) {
               const DirectoryInfo& dir = answer.dir();
               return !answer.has_dir() ||
                      ((!dir.has_dir_name() || FoldedName(dir.dir_name()) == FoldedName(asked.dir_name())) &&
                       (!dir.has_parent_dirid() || asked.parent_dirid() == 0 ||
                        dir.parent_dirid() == asked.parent_dirid()));
             }) &&
         RepliesAs<ReplyCreateOnewayRoot, CreateOnewayRoot>(
             request, reply,
             [](const CreateOnewayRoot& asked, const ReplyCreateOnewayRoot& answer) {
               return !answer.has_dir_info() || FoldedName(answer.dir_info().name()) == FoldedName(asked.dir_name());
             }) &&
         RepliesAs<ReplyRenameDir, RenameDir>(request, reply,
                                              [](const RenameDir& asked, const ReplyRenameDir& answer) {
                                                return !answer.has_dir() ||
                                                       FoldedName(answer.dir().name()) == FoldedName(asked.dirname());
                                              }) &&
         RepliesAs<ReplyRenameFile, RenameFile>(request, reply,
                                                [](const RenameFile& asked, const ReplyRenameFile& answer) {
                                                  return !answer.has_file() || FoldedName(answer.file().name()) ==
                                                                                   FoldedName(asked.filename());
                                                }) &&
         // A move may give the entry new identifiers; a new name it names.
         RepliesAs<ReplyMoveDir, MoveDir>(request, reply,
                                          [](const MoveDir& asked, const ReplyMoveDir& answer) {
                                            return !answer.has_dir_info() || asked.new_name().empty() ||
                                                   FoldedName(answer.dir_info().name()) ==
                                                       FoldedName(asked.new_name());
                                          }) &&
         RepliesAs<ReplyMoveFile, MoveFile>(request, reply, [](const MoveFile& asked, const ReplyMoveFile& answer) {
           return !answer.has_file_info() || asked.new_name().empty() ||
                  FoldedName(answer.file_info().name()) == FoldedName(asked.new_name());
         });
}

// Sends the requests together and reads their replies in order under the
// request lock, without the is_ok rule: outcomes[i] tells what became of
// requests[i] (its reply, of type request_type + 1, copied into replies[i]).
// A failed send or receive ends the connection: its replies can no longer be
// told apart from later ones, so nothing more is read from it.
void ExchangeTogether(int request_type, const std::vector<const Message*>& requests,
                      const std::vector<Message*>& replies, std::vector<Outcome>* outcomes) {
  const int reply_type = request_type + 1;
  const std::string request_name = PackTypeName(request_type);
  const std::string reply_name = PackTypeName(reply_type);
  outcomes->assign(requests.size(), Outcome::kNotSent);
  const FieldDescriptor* reply_member = nullptr;
  for (Message* reply : replies) reply_member = PackageMember(reply_type, *reply);
  const FieldDescriptor* request_member = nullptr;
  for (const Message* request : requests) request_member = PackageMember(request_type, *request);

  RequestLockGuard guard;
  const std::string token_before = session_token();
  if (!vs_ensure_connection()) {
    printf("%s Send Request Fail!\n", request_name.c_str());
    return;
  }
  const std::string token_now = session_token();
  std::vector<std::string> payloads;
  for (const Message* request : requests) {
    comm_web2vs::Package outgoing;
    outgoing.set_type(static_cast<comm_web2vs::PackType>(request_type));
    Message* member = outgoing.GetReflection()->MutableMessage(&outgoing, request_member);
    member->CopyFrom(*request);
    l_RenewToken(token_before, token_now, member);
    outgoing.SerializePartialToString(&payloads.emplace_back());
  }

  auto end_connection_from = [&](size_t first) {
    vs_end_connection();
    for (size_t i = first; i < requests.size(); ++i) (*outcomes)[i] = Outcome::kUnknown;
  };
  if (!vs_send_frames(payloads)) {
    printf("%s Send Request Fail!\n", request_name.c_str());
    end_connection_from(0);
    return;
  }
  // One stray reply (a reply of another type) is skipped; a second one ends
  // the connection, as does a reply that does not arrive.
  bool strayAllowed = true;
  const bool patient = MayBeHeldBack(request_type);
  for (size_t i = 0; i < requests.size(); ++i) {
    comm_web2vs::Package incoming;
    if (!ReceivePackage(reply_name, &incoming, patient)) return end_connection_from(i);
    if (incoming.type() != reply_type && strayAllowed) {
      printf("%s Unmatch reply type, should %d, but %d, once more\n", reply_name.c_str(), reply_type,
             static_cast<int>(incoming.type()));
      strayAllowed = false;
      if (!ReceivePackage(reply_name, &incoming, patient)) return end_connection_from(i);
    }
    if (incoming.type() != reply_type) {
      printf("%s Unmatch reply type again, should %d, but %d, \n", reply_name.c_str(), reply_type,
             static_cast<int>(incoming.type()));
      return end_connection_from(i);
    }
    Message* arrived = incoming.GetReflection()->MutableMessage(&incoming, reply_member);
    if (!RepliesTo(*requests[i], *arrived)) {
      printf("%s Reply out of step with its request\n", reply_name.c_str());
      return end_connection_from(i);
    }
    replies[i]->GetReflection()->Swap(replies[i], arrived);
    (*outcomes)[i] = Outcome::kArrived;
  }
}

// Requests that only read. One whose reply was lost with its connection
// changed nothing, so it is asked again, once, on the next connection.
bool OnlyReads(int request_type) {
  switch (request_type) {
    case comm_web2vs::PKG_LIST_DIR:
    case comm_web2vs::PKG_FILE_ALL_VERSION:
    case comm_web2vs::PKG_SHOW_RECYCLEBIN:
    case comm_web2vs::PKG_GET_INFO_BY_CATEGORY:
    case comm_web2vs::PKG_CHECK_TOKEN_REQ:
      return true;
    default:
      return false;
  }
}

using Exchange = void (*)(int request_type, const std::vector<const Message*>& requests,
                          const std::vector<Message*>& replies, std::vector<Outcome>* outcomes);

// Exchanges the requests at the positions `which` of a group once more,
// together: requests[i] for each i of which, its reply into replies[i] and
// its outcome into (*outcomes)[i].
void ExchangeSome(Exchange exchange, int request_type, const std::vector<size_t>& which,
                  const std::vector<const Message*>& requests, const std::vector<Message*>& replies,
                  std::vector<Outcome>* outcomes) {
  std::vector<const Message*> some;
  std::vector<Message*> someReplies;
  for (size_t i : which) {
    some.push_back(requests[i]);
    someReplies.push_back(replies[i]);
  }
  std::vector<Outcome> someOutcomes;
  exchange(request_type, some, someReplies, &someOutcomes);
  for (size_t k = 0; k < which.size(); ++k) (*outcomes)[which[k]] = someOutcomes[k];
}

// ExchangeTogether, and for requests that only read, once more for those
// whose replies were lost.
void ExchangeAskingReadsAgain(int request_type, const std::vector<const Message*>& requests,
                              const std::vector<Message*>& replies, std::vector<Outcome>* outcomes) {
  ExchangeTogether(request_type, requests, replies, outcomes);
  if (!OnlyReads(request_type)) return;
  std::vector<size_t> lost;
  for (size_t i = 0; i < requests.size(); ++i) {
    if ((*outcomes)[i] == Outcome::kUnknown) lost.push_back(i);
  }
  if (!lost.empty()) ExchangeSome(ExchangeTogether, request_type, lost, requests, replies, outcomes);
}

// One request and its reply under the request lock, without the is_ok rule:
// 0 when a reply of type request_type + 1 arrived (copied into *reply).
int ExchangeOnce(int request_type, const Message& request, Message* reply) {
  std::vector<Outcome> outcomes;
  ExchangeAskingReadsAgain(request_type, {&request}, {reply}, &outcomes);
  return outcomes[0] == Outcome::kArrived ? kRequestOk : kRequestFailed;
}

// What the server says of the session token.
enum class TokenCheck { kValid, kRefused, kNoAnswer };

TokenCheck CheckSessionToken() {
  comm_web2vs::CheckToken request;
  request.set_token(session_token());
  comm_web2vs::ReplyCheckToken reply;
  if (ExchangeOnce(comm_web2vs::PKG_CHECK_TOKEN_REQ, request, &reply) != kRequestOk) return TokenCheck::kNoAnswer;
  if (reply.is_ok()) return TokenCheck::kValid;
  printf("Token(user='%s') invalid!\n", EscapeHiddenNameChars(reply.username()).c_str());
  return TokenCheck::kRefused;
}

// The result of one request of a group from its outcome: for a reply that
// arrived, the is_ok rule. A refusal is printed and makes the client ask
// whether its token is still valid; *token_refused tells whether the server
// said it is not.
int ResultOf(int request_type, Outcome outcome, const Message& reply, bool* token_refused = nullptr) {
  if (outcome == Outcome::kNotSent) return kRequestNotSent;
  if (outcome == Outcome::kUnknown) return kRequestOutcomeUnknown;
  if (ReplyIsOk(reply)) return kRequestOk;
  // "PKG_" is cut from the request's name.
  printf("%s Reply is _NOT_ OK!\n", PackTypeName(request_type).substr(4).c_str());
  const bool refused = CheckSessionToken() == TokenCheck::kRefused;
  if (token_refused) *token_refused = *token_refused || refused;
  return kRequestFailed;
}

// After requests sent with the session token sent_with were refused and
// the server said it no longer knows that token (it expired while the
// process was stopped or the machine slept, or its renewals failed for
// longer than its life): logs in again, once for all threads that met it.
// True when the session now has another token, with which the refused
// requests may be sent again: a request refused for its token changed
// nothing.
bool LoggedInAgain(const std::string& sent_with) {
  RequestLockGuard guard;
  if (session_token() == sent_with && !vs_log_in_again()) return false;
  return !session_token().empty() && session_token() != sent_with;
}

// A copy of request carrying the session token in place of sent_with.
std::unique_ptr<Message> WithNewToken(const Message& request, const std::string& sent_with) {
  std::unique_ptr<Message> copy(request.New());
  copy->CopyFrom(request);
  l_RenewToken(sent_with, session_token(), copy.get());
  return copy;
}

}  // namespace

void vs_request_together(int request_type, const std::vector<const Message*>& requests,
                         const std::vector<Message*>& replies, std::vector<int>* results) {
  const std::string sent_with = session_token();
  std::vector<Outcome> outcomes;
  if (!requests.empty()) ExchangeAskingReadsAgain(request_type, requests, replies, &outcomes);
  results->assign(requests.size(), kRequestFailed);
  bool token_refused = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    (*results)[i] = ResultOf(request_type, outcomes[i], *replies[i], &token_refused);
  }
  if (!token_refused || !LoggedInAgain(sent_with)) return;
  // The refused ones, once more with the new token.
  std::vector<size_t> refused;
  std::vector<std::unique_ptr<Message>> copies;
  std::vector<const Message*> renewed = requests;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (outcomes[i] != Outcome::kArrived || (*results)[i] == kRequestOk) continue;
    refused.push_back(i);
    copies.push_back(WithNewToken(*requests[i], sent_with));
    renewed[i] = copies.back().get();
    replies[i]->Clear();
  }
  ExchangeSome(ExchangeAskingReadsAgain, request_type, refused, renewed, replies, &outcomes);
  for (size_t i : refused) (*results)[i] = ResultOf(request_type, outcomes[i], *replies[i]);
}

CritSec& request_lock() {
  static CritSec lock;
  return lock;
}

int vs_request(int request_type, const Message& request, Message* reply) {
  std::vector<int> results;
  vs_request_together(request_type, {&request}, {reply}, &results);
  // Here a reply that was not read is a failure, whether or not the request
  // went out.
  const bool unread = results[0] == kRequestOutcomeUnknown || results[0] == kRequestNotSent;
  return unread ? kRequestFailed : results[0];
}

bool vs_connection_ready() {
  RequestLockGuard guard;
  return vs_ensure_connection();
}

int req_check_token() { return CheckSessionToken() == TokenCheck::kValid ? kRequestOk : kRequestFailed; }
