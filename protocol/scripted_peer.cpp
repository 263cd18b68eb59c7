#include "protocol/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/framing.h"
#include "protocol/pkg.pb.h"

namespace {

// Bounds how late a wait notices the stop flag: about 20 ms.
constexpr int kSliceMs = 20;

// Waits for readability in short slices so that a stopping peer never hangs.
bool WaitReadable(int socket, const std::atomic<bool>* stopping,
                  std::chrono::steady_clock::time_point deadline) {
  // A deadline already past gives false without a poll, even when bytes are waiting.
  while (!stopping->load() && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{socket, POLLIN, 0};
    const int ready = poll(&entry, 1, kSliceMs);
    // A hang-up or socket error also counts as ready; the caller's recv then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

bool PeerConnection::ReadExactly(char* buffer, size_t length,
                                 std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < length) {
    // The deadline is a fixed point in time, so a client that trickles single bytes cannot extend
    // it.
    if (!WaitReadable(socket_, stopping_, deadline)) return false;
    const ssize_t got = recv(socket_, buffer + done, length - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool PeerConnection::ReadPayload(std::string* payload, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!ReadFramePayload(payload, deadline)) return false;
  // A client that opens the connection again asks first whether the server
  // answers at all (a token check without a token); a live server does, at
  // once, so the peer does too, and the script sees the requests after it.
  comm_web2vs::Package first;
  if (framesRead_++ == 0 && first.ParseFromString(*payload) && first.type() == comm_web2vs::PKG_CHECK_TOKEN_REQ &&
      first.check_token_req().token().empty()) {
    comm_web2vs::ReplyCheckToken refused;
    refused.set_is_ok(false);
    if (!Write(ReplyFrame(comm_web2vs::PKG_REPLY_CHECK_TOKEN, refused))) return false;
    return ReadFramePayload(payload, deadline);
  }
  return true;
}

bool PeerConnection::ReadFramePayload(std::string* payload, std::chrono::steady_clock::time_point deadline) {
  unsigned char header[2];
  if (!ReadExactly(reinterpret_cast<char*>(header), 2, deadline)) return false;
  std::string summary_bytes(header[0] * 256u + header[1], '\0');
  if (summary_bytes.empty() || !ReadExactly(summary_bytes.data(), summary_bytes.size(), deadline)) return false;
  vexal::PackageSummary summary;
  if (!summary.ParseFromString(summary_bytes) || summary.size() < 0) return false;
  payload->assign(static_cast<size_t>(summary.size()), '\0');
  if (!ReadExactly(payload->data(), payload->size(), deadline)) return false;
  return !summary.has_crc32() || summary.crc32() == 0 ||
         static_cast<uint32_t>(summary.crc32()) == crc32_update(0, payload->data(), payload->size());
}

bool PeerConnection::ReadRequest(comm_web2vs::Package* request, std::chrono::milliseconds limit) {
  std::string payload;
  return ReadPayload(&payload, limit) && request->ParseFromString(payload);
}

bool PeerConnection::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop resumes at the first unsent one.
    const ssize_t n = send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PeerConnection::Close() {
  if (socket_ >= 0) close(socket_);
  // Makes a second call harmless: Serve closes again after a script that closed by itself.
  socket_ = -1;
}

void PeerConnection::HoldOpen() {
  while (!stopping_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
}

bool PeerConnection::ClosedByClient(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!WaitReadable(socket_, stopping_, deadline)) return false;
  // A client that closes with replies unread resets the connection.
  char byte;
  // Takes one byte off the stream if the client did send more.
  const ssize_t got = recv(socket_, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

ScriptedPeer::ScriptedPeer(Script script) : ScriptedPeer(std::vector<Script>{std::move(script)}) {}

ScriptedPeer::ScriptedPeer(std::vector<Script> scripts) : ScriptedPeer(std::move(scripts), "127.0.0.1", 0) {}

ScriptedPeer::ScriptedPeer(std::vector<Script> scripts, const char* host, int port) : scripts_(std::move(scripts)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // A later peer may take this port again (a restart) while the closed
  // connections of this one still hold it: that needs the option on both.
  const int reuse = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  // getsockname runs after bind because only then is the port chosen for port 0 known. On failure
  // no thread starts, port() stays 0 and WaitDone returns true at once.
  if (listener_ < 0 || inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    done_ = true;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(&ScriptedPeer::Serve, this);
}

ScriptedPeer::~ScriptedPeer() {
  // Must precede the join, since HoldOpen returns only once this is set. The join in turn lets
  // listener_ be read without racing Serve.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

bool ScriptedPeer::WaitDone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done_.load();
}

void ScriptedPeer::Serve() {
  // One 30-second limit for accepting all connections; time spent in earlier scripts counts
  // against it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < scripts_.size(); ++i) {
    if (!WaitReadable(listener_, &stopping_, deadline)) break;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) break;
    const bool last = i + 1 == scripts_.size();
    if (last) {
      // Closed before the last script runs, so a connect during that script is refused too.
      close(listener_);
      listener_ = -1;
    }
    PeerConnection peer(connection, &stopping_);
    scripts_[i](peer);
    if (last) {
      // Set before HoldOpen, which lasts until destruction; otherwise WaitDone would time out.
      done_ = true;
      peer.HoldOpen();
    }
    peer.Close();
  }
  done_ = true;
}

std::string PackagePayload(int type, const google::protobuf::Message& message) {
  comm_web2vs::Package package;
  package.set_type(static_cast<comm_web2vs::PackType>(type));
  // The type doubles as the field number, so it must name a message member of the same type as
  // message.
  const auto* field = comm_web2vs::Package::descriptor()->FindFieldByNumber(type);
  package.GetReflection()->MutableMessage(&package, field)->CopyFrom(message);
  std::string payload;
  package.SerializePartialToString(&payload);
  return payload;
}

std::string ReplyFrame(int type, const google::protobuf::Message& message) {
  return build_frame(PackagePayload(type, message));
}

const google::protobuf::Message* PackageMember(const comm_web2vs::Package& package, int type) {
  const auto* field = comm_web2vs::Package::descriptor()->FindFieldByNumber(type);
  if (field == nullptr || !package.GetReflection()->HasField(package, field)) return nullptr;
  // Points into package, so it is valid only while package lives unchanged.
  return &package.GetReflection()->GetMessage(package, field);
}
