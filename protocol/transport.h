// The one connection of a client to the version server, and the frames that
// travel on it. A client connects at start-up (vs_connect), exchanges frames
// for the rest of its run (vs_exchange) and closes at exit (vs_close). A
// connection whose exchange failed is ended (vs_end_connection) and a new one
// is opened to the same address (vs_reconnect); protocol/reconnect.h decides
// when.
//
// Threads: not safe for concurrent use. vs_connect runs before any other
// thread uses the connection; afterwards only a thread that holds the request
// lock (protocol/exchange.h) may call the other vs_* functions, so that a
// request and its reply stay together on the stream. The sk_* functions work
// on the socket they are given and share no state.
//
// Every message of this module goes to standard output. Error codes are the
// Winsock numbers (10000 + the BSD value, e.g. 10060 for a time-out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Modes of vs_exchange, combinable.
constexpr int kExchangeSend = 1;
constexpr int kExchangeReceive = 2;
// With kExchangeReceive: waits up to kPatientReplySeconds for the reply, not
// the usual 3 s. For logins: the server holds a login's reply back for up to
// its --login-delay-max (4 s by default) after failed logins of the account
// or from the address, and a client that gave up sooner could never log in
// from an address where another user mistyped a password.
constexpr int kExchangePatient = 4;
constexpr int kPatientReplySeconds = 12;
// With kExchangeReceive: waits only 1 s, for a question any live server
// answers at once (whether it answers at all).
constexpr int kExchangeBrief = 8;

// The stack buffer of a receive; larger payloads get a heap buffer that grows
// as their bytes arrive (kRecvGrowStep at a time), never from the announced
// size alone, up to kMaxReplyPayloadBytes (protocol/framing.h).
constexpr int kRecvLocalBufferSize = 65536;
constexpr int kRecvGrowStep = 1024 * 1024;

// Results of sk_recv.
constexpr int kRecvOk = 0;
constexpr int kRecvTimeoutNothing = 1;  // no byte arrived before the passes ran out
constexpr int kRecvTimeoutPartial = 2;  // part of a frame arrived
constexpr int kRecvBadFormat = 4;       // zero header, bad, empty or oversized summary (drained)
constexpr int kRecvNoMemory = 5;        // payload buffer not allocated (drained)

// Results of sk_send besides 0 and the Winsock code of a failed send.
constexpr int kSendBudgetUsedSome = -996;
constexpr int kSendBudgetUsedNone = -10060;

// Connects to a dotted IPv4 address (no name resolution) and port, and keeps
// the socket as the process's connection. 0 connected; -1 on failure, after
// printing why. The address may name several servers of one store,
// separated by commas: the first that accepts is taken (each refusal is
// printed), and vs_reconnect goes on to the others when it is lost.
int vs_connect(const char* address, int port);

// Closes the connection if one was made. Safe to call more than once.
void vs_close();

// Whether a connection is open: made and not ended or closed since.
bool vs_connected();

// Ends the open connection (its socket is closed, so nothing more is read
// from it); the address stays for vs_reconnect. Safe when none is open.
void vs_end_connection();

// Opens a new connection to the address and port of the last vs_connect,
// ending the old one first: of several addresses, the one last connected
// first, then each other in turn. 0 connected; -1 on failure; -2 when there is no
// address (vs_connect never called, or vs_close called since). Prints
// nothing: the caller traces the attempt.
int vs_reconnect();

// As vs_reconnect, but the server of the last connection is tried last: it
// accepted that connection and then broke it (a server going down still
// accepts for a moment).
int vs_reconnect_elsewhere();

// How many server addresses the last vs_connect named (0 after vs_close).
size_t vs_address_count();

// How many times vs_connect was called: tells state kept for one session
// (the reopener, the back-off) from a later session's.
uint64_t vs_connect_count();

// Between exchanges: true when the open connection holds nothing to read and
// the peer has not closed it. Bytes that nobody asked for, an end of stream
// or an error mean the connection is out of step or gone.
bool vs_connection_idle_ok();

// Sends payload in one frame (kExchangeSend) and/or receives one frame into
// *received (kExchangeReceive). True on success; on failure false with
// *received emptied. A received frame whose summary carries a non-zero CRC is
// accepted only when the payload matches it. received may be null when only
// sending.
bool vs_exchange(const std::string& payload, std::string* received, int mode);

// Sends each payload in a frame of its own, the frames in one piece, so that
// the server finds them together. True when all went out.
bool vs_send_frames(const std::vector<std::string>& payloads);

// Sends length bytes with at most budget send calls (0 means 10); *sent gets
// the count that went out. 0, the Winsock code of a failed call, or one of the
// kSendBudget* values.
int sk_send(SOCKET socket, const char* bytes, int length, int* sent, int budget);

// Receives one frame within multiplier seconds, in at most (1,000,000 / 100)
// * multiplier waits, each lasting until bytes come or the time is up. *crc gets the summary's CRC (0 when absent), *payload
// the payload (emptied first), *received the count of bytes read in this call.
// Returns one of the kRecv* results.
int sk_recv(SOCKET socket, uint32_t* crc, std::string* payload, int* received, int multiplier);

// Reads and discards what the socket yields, until it is quiet for one wait of
// 100 microseconds, closed or failing, or one second has passed.
void sk_drain(SOCKET socket);
