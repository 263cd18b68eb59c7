// The request/reply exchange that every request shares: under the request
// lock, send one Package and read the reply of the matching type (skipping at
// most one stray reply), then apply the is_ok rule and, on a refused request,
// ask the server whether the session token is still valid.
//
// A failed send or receive ends the connection (nothing more is read from
// it); the next request opens a new one and logs in again
// (protocol/reconnect.h). A request that changes something is sent once: it
// is never repeated on the new connection (its caller settles a lost reply
// with what the server shows). One that only reads (a listing, a file's
// versions, the recycle bin, a token check) changes nothing, so when its
// reply is lost it is asked again, once, on the new connection.
//
// Threads: any thread may call vs_request at any time; the request lock keeps
// one request and its reply together on the connection and is held from the
// send to the parse of the reply (including the receive time-outs and the
// reopening of a broken connection).
#pragma once

#include <google/protobuf/message.h>

#include <vector>

#include "mybase/critsec.h"

// Results of an exchange.
constexpr int kRequestOk = 0;
constexpr int kRequestFailed = 7;
// Sent, but its reply was not read: the server may or may not have served it.
constexpr int kRequestOutcomeUnknown = 8;
// Not sent: no connection to the server could be opened (the drive waited for
// it), so the server never saw the request.
constexpr int kRequestNotSent = 9;

// The process-wide request lock.
CritSec& request_lock();

// Sends request (a message of the type that member request_type of Package
// holds) and copies the reply member request_type + 1 into *reply (of that
// member's type). 0 when the reply arrived and its is_ok is true; 7 otherwise
// (a request whose reply was not read included), after printing what failed
// (standard output). A reply that is not OK also triggers req_check_token.
// request_type must be a request value of PackType.
int vs_request(int request_type, const google::protobuf::Message& request,
               google::protobuf::Message* reply);

// Several requests of one type, sent together so that the server serves them
// together, and their replies read in order: results[i] is what vs_request
// gives for requests[i] (replies[i] receives its reply), except that a
// request sent without its reply read gets kRequestOutcomeUnknown, and one
// that could not be sent at all kRequestNotSent. A reply
// that does not arrive (time-out, bad CRC, unparsable, closed connection),
// or that names another directory or file than its request (a listing, a
// registration: a reply sent twice, or another request's), ends the
// connection: that request and those after it have an unknown outcome.
void vs_request_together(int request_type, const std::vector<const google::protobuf::Message*>& requests,
                         const std::vector<google::protobuf::Message*>& replies, std::vector<int>* results);

// Opens the connection again, as the next request would, when it broke (the
// reconnect listener runs then), without sending anything: for a caller
// about to look up identifiers it learned before, which a server reached
// again may have given to other entries (protocol/reconnect.h). True when a
// connection is open.
bool vs_connection_ready();

// Asks the server whether the session token is valid: 0 valid, 7 otherwise
// (prints "Token(user='%s') invalid!" when the server says it is not). A
// refused check does not start another check.
int req_check_token();
