#include "protocol/exchange.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/commweb2vs.pb.h"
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

// Receives one frame and parses it as a Package, printing Q's failure lines.
bool ReceivePackage(const std::string& reply_name, comm_web2vs::Package* package) {
  std::string payload;
  if (!vs_exchange(std::string(), &payload, kExchangeReceive)) {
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

// The is_ok rule of a reply that arrived: a refusal is printed and makes the
// client ask whether its token is still valid.
int ApplyIsOkRule(int request_type, const Message& reply) {
  if (ReplyIsOk(reply)) return kRequestOk;
  // "PKG_" is cut from the request's name.
  printf("%s Reply is _NOT_ OK!\n", PackTypeName(request_type).substr(4).c_str());
  req_check_token();
  return kRequestFailed;
}

// Sends the requests together and reads their replies in order under the
// request lock, without the is_ok rule: arrived[i] tells whether a reply of
// type request_type + 1 came for requests[i] (copied into replies[i]).
void ExchangeTogether(int request_type, const std::vector<const Message*>& requests,
                      const std::vector<Message*>& replies, std::vector<bool>* arrived) {
  const int reply_type = request_type + 1;
  const std::string request_name = PackTypeName(request_type);
  const std::string reply_name = PackTypeName(reply_type);
  const FieldDescriptor* reply_member = nullptr;
  std::vector<std::string> payloads;
  for (size_t i = 0; i < requests.size(); ++i) {
    reply_member = PackageMember(reply_type, *replies[i]);
    comm_web2vs::Package outgoing;
    outgoing.set_type(static_cast<comm_web2vs::PackType>(request_type));
    const FieldDescriptor* request_member = PackageMember(request_type, *requests[i]);
    outgoing.GetReflection()->MutableMessage(&outgoing, request_member)->CopyFrom(*requests[i]);
    outgoing.SerializePartialToString(&payloads.emplace_back());
  }
  arrived->assign(requests.size(), false);

  RequestLockGuard guard;
  if (!vs_send_frames(payloads)) {
    printf("%s Send Request Fail!\n", request_name.c_str());
    return;
  }
  // One stray reply (say, the late answer to an earlier request whose own
  // exchange failed) is skipped; a second one fails the request and those
  // after it, as does a reply that does not arrive.
  bool strayAllowed = true;
  for (size_t i = 0; i < requests.size(); ++i) {
    comm_web2vs::Package incoming;
    if (!ReceivePackage(reply_name, &incoming)) return;
    if (incoming.type() != reply_type && strayAllowed) {
      printf("%s Unmatch reply type, should %d, but %d, once more\n", reply_name.c_str(), reply_type,
             static_cast<int>(incoming.type()));
      strayAllowed = false;
      if (!ReceivePackage(reply_name, &incoming)) return;
    }
    if (incoming.type() != reply_type) {
      printf("%s Unmatch reply type again, should %d, but %d, \n", reply_name.c_str(), reply_type,
             static_cast<int>(incoming.type()));
      return;
    }
    replies[i]->CopyFrom(incoming.GetReflection()->GetMessage(incoming, reply_member));
    (*arrived)[i] = true;
  }
}

// One request and its reply under the request lock, without the is_ok rule:
// 0 when a reply of type request_type + 1 arrived (copied into *reply).
int ExchangeOnce(int request_type, const Message& request, Message* reply) {
  std::vector<bool> arrived;
  ExchangeTogether(request_type, {&request}, {reply}, &arrived);
  return arrived[0] ? kRequestOk : kRequestFailed;
}

}  // namespace

void vs_request_together(int request_type, const std::vector<const Message*>& requests,
                         const std::vector<Message*>& replies, std::vector<int>* results) {
  std::vector<bool> arrived;
  if (!requests.empty()) ExchangeTogether(request_type, requests, replies, &arrived);
  results->assign(requests.size(), kRequestFailed);
  for (size_t i = 0; i < requests.size(); ++i) {
    if (arrived[i]) (*results)[i] = ApplyIsOkRule(request_type, *replies[i]);
  }
}

CritSec& request_lock() {
  static CritSec lock;
  return lock;
}

int vs_request(int request_type, const Message& request, Message* reply) {
  const int result = ExchangeOnce(request_type, request, reply);
  return result == kRequestOk ? ApplyIsOkRule(request_type, *reply) : result;
}

int req_check_token() {
  comm_web2vs::CheckToken request;
  request.set_token(session_token());
  comm_web2vs::ReplyCheckToken reply;
  if (ExchangeOnce(comm_web2vs::PKG_CHECK_TOKEN_REQ, request, &reply) != kRequestOk) return kRequestFailed;
  if (reply.is_ok()) return kRequestOk;
  printf("Token(user='%s') invalid!\n", reply.username().c_str());
  return kRequestFailed;
}
