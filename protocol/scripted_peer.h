// A scripted stand-in for the version server, for the protocol client's tests:
// it listens on 127.0.0.1 (a free port), or on an address and port it is
// given, accepts one connection (or one per script, in turn) and runs the
// test's script on it in a thread of its own;
// after the last connection it stops listening, so a client's further
// connect is refused. The script reads the client's
// request frames and writes prepared bytes back, so a test can send exactly
// the frames, stray replies, bad CRCs or silence it needs.
//
// Threads: the script runs on the peer's thread; requests() and the frame
// helpers may be used from any thread. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/commweb2vs.pb.h"

class PeerConnection {
 public:
  PeerConnection(int socket, const std::atomic<bool>* stopping) : socket_(socket), stopping_(stopping) {}

  // Reads one frame's payload; false on time-out, a closed connection or a
  // malformed frame.
  bool ReadPayload(std::string* payload, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads one frame and parses it as a Package.
  bool ReadRequest(comm_web2vs::Package* request,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool Write(const std::string& bytes);
  // Closes the connection (the client then reads end of stream).
  void Close();
  // Waits until the peer is stopped (keeps the connection open and silent).
  void HoldOpen();
  // Waits (bounded) for the client to close (or reset) the connection;
  // false when it sent more bytes or kept it open.
  bool ClosedByClient(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool ReadExactly(char* buffer, size_t length, std::chrono::steady_clock::time_point deadline);
  bool ReadFramePayload(std::string* payload, std::chrono::steady_clock::time_point deadline);

  int socket_;
  const std::atomic<bool>* stopping_;
  int framesRead_ = 0;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  explicit ScriptedPeer(Script script);
  // One script per connection, in the order the client connects; each
  // connection but the last is closed when its script returns.
  explicit ScriptedPeer(std::vector<Script> scripts);
  // The same on another loopback address, and on a given port (0: a free
  // one): a second server of one store, on the port of the first.
  ScriptedPeer(std::vector<Script> scripts, const char* address, int port);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // Waits (bounded) until the script has returned.
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  std::vector<Script> scripts_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Payload of a Package of the given type with member `type` set to message
// (serialised without the required-field check, so a test may leave one out).
std::string PackagePayload(int type, const google::protobuf::Message& message);
// A whole frame (build_frame) around PackagePayload.
std::string ReplyFrame(int type, const google::protobuf::Message& message);
// The member `type` of a parsed Package, or null when it does not hold one.
const google::protobuf::Message* PackageMember(const comm_web2vs::Package& package, int type);
