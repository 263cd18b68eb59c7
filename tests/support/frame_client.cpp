/*
 * Talks to the version server over one blocking TCP socket, one framed message at a time. A
 * request is serialized, framed and sent whole; the reply is read back in three steps: a two-byte
 * length, a summary, then the payload that the summary sizes. Connecting has to come first, since
 * sending and receiving use the stored descriptor as it is. Deadlines run on the steady clock, so
 * a change of the system time cannot stretch or cut them.
 */
#include "tests/support/frame_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "protocol/framing.h"
#include "protocol/pkg.pb.h"

namespace nimbora_test {

FrameClient::~FrameClient() { Close(); }

bool FrameClient::Connect(uint16_t port, const std::string& host) { return ConnectFrom("", port, host); }

bool FrameClient::ConnectFrom(const std::string& source, uint16_t port, const std::string& host) {
  // Drops an earlier connection first, so one object can connect again without leaking its
  // descriptor.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!source.empty()) {
    // The port stays 0, so the kernel picks a free source port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  int on = 1;
  // Without this, Nagle's algorithm could hold back a small frame until earlier data is
  // acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

void FrameClient::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

bool FrameClient::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; SIGPIPE would by default end the test process.
    ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool FrameClient::SendPayload(const std::string& payload) { return SendRaw(build_frame(payload)); }

bool FrameClient::ReceiveExactly(char* buffer, size_t size, int timeout_ms) {
  // Fixed once for the whole read, so bytes that trickle in do not extend the limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds = {fd_, POLLIN, 0};
    int rc = poll(&fds, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t got = recv(fd_, buffer + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool FrameClient::ReceivePayload(std::string* payload, int timeout_ms) {
  unsigned char header[2];
  if (!ReceiveExactly(reinterpret_cast<char*>(header), 2, timeout_ms)) return false;
  // High byte first: 0x01 0x2C gives 256 + 44 = 300.
  size_t summary_size = static_cast<size_t>(header[0]) << 8 | header[1];
  std::string summary_bytes(summary_size, '\0');
  if (!ReceiveExactly(summary_bytes.data(), summary_size, timeout_ms)) return false;
  vexal::PackageSummary summary;
  // A negative size would turn into a huge size_t in the assign below.
  if (!summary.ParseFromString(summary_bytes) || summary.size() < 0) return false;
  payload->assign(static_cast<size_t>(summary.size()), '\0');
  if (!ReceiveExactly(payload->data(), payload->size(), timeout_ms)) return false;
  // A missing or zero CRC skips the comparison.
  if (summary.has_crc32() && summary.crc32() != 0 &&
      crc32_update(0, payload->data(), payload->size()) != static_cast<uint32_t>(summary.crc32())) {
    return false;
  }
  return true;
}

bool FrameClient::WaitForClose(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds = {fd_, POLLIN, 0};
    int rc = poll(&fds, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    // Data that still arrives is read and dropped until the stream ends. A reset counts as closed
    // too: TCP may send one when the server closes with unread input.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

bool FrameClient::Exchange(const comm_web2vs::Package& request, comm_web2vs::Package* reply, int timeout_ms) {
  std::string payload;
  if (!SendPayload(request.SerializeAsString()) || !ReceivePayload(&payload, timeout_ms)) return false;
  return reply->ParseFromString(payload);
}

comm_web2vs::Package AuthRequest(const std::string& user, const std::string& password) {
  comm_web2vs::Package package;
  package.set_type(comm_web2vs::PKG_AUTH_REQ);
  package.mutable_auth_req()->set_username(user);
  package.mutable_auth_req()->set_pwd_hash(password);
  return package;
}

bool Login(FrameClient& client, const std::string& user, const std::string& password, std::string* token,
           double* lifetime) {
  comm_web2vs::Package reply;
  if (!client.Exchange(AuthRequest(user, password), &reply)) return false;
  // A refusal leaves token and lifetime untouched.
  if (reply.type() != comm_web2vs::PKG_REPLY_AUTH_REQ || !reply.reply_auth_req().is_ok()) return false;
  *token = reply.reply_auth_req().token();
  if (lifetime) *lifetime = reply.reply_auth_req().expired_time();
  return true;
}

}  // namespace nimbora_test
