// A plain blocking client of the server's framing, for tests and benchmarks
// that need many connections at once or want to send broken frames on
// purpose (the protocol client of the drive holds one process-wide
// connection). Every receive has a time limit. One FrameClient per thread.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/commweb2vs.pb.h"

namespace nimbora_test {

class FrameClient {
 public:
  FrameClient() = default;
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient();

  bool Connect(uint16_t port, const std::string& host = "127.0.0.1");
  // Connects from the given local address (another loopback address such as
  // 127.0.0.2 plays another peer).
  bool ConnectFrom(const std::string& source, uint16_t port, const std::string& host = "127.0.0.1");
  void Close();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends raw bytes as they are.
  bool SendRaw(const std::string& bytes);
  // Sends payload in a frame (length, summary with size and CRC, payload).
  bool SendPayload(const std::string& payload);
  // Receives one frame's payload within timeout_ms; false on time-out, a
  // closed connection, or a frame whose CRC does not match.
  bool ReceivePayload(std::string* payload, int timeout_ms = 10000);
  // True when the server closed the connection (reads end of stream) within
  // timeout_ms.
  bool WaitForClose(int timeout_ms = 10000);

  // Sends the request and parses the reply.
  bool Exchange(const comm_web2vs::Package& request, comm_web2vs::Package* reply, int timeout_ms = 10000);

 private:
  bool ReceiveExactly(char* buffer, size_t size, int timeout_ms);

  int fd_ = -1;
};

// Requests as the clients build them.
comm_web2vs::Package AuthRequest(const std::string& user, const std::string& password);

// Logs in by password; token receives the session token. False when refused.
bool Login(FrameClient& client, const std::string& user, const std::string& password, std::string* token,
           double* lifetime = nullptr);

}  // namespace nimbora_test
