/*
 * Copies frames between clients on the loopback interface and a server port, parsing each package
 * so that it can be judged or stripped before it is framed again. Start opens the listener and
 * launches the acceptor thread, which connects to the server for each client and starts two relay
 * threads per pair. Those two threads share a Pair: the request side can set a flag that the reply
 * side reads, and whichever stops first shuts both sockets down, which ends the other's blocking
 * read. Tracked sockets are closed only after the threads are joined, so no thread can use a
 * descriptor number that has been reused.
 */
#include "tests/mount/frame_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "protocol/commweb2vs.pb.h"
#include "protocol/framing.h"
#include "protocol/pkg.pb.h"

namespace nimbora_test {
namespace {

constexpr int kFirstExtensionField = 1000;

// Loops because recv may return fewer bytes than asked for. An end of stream part way counts as
// failure, and size 0 succeeds without reading.
bool ReadExactly(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = recv(fd, buffer + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the test process.
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool ReadFramePayload(int fd, std::string* payload) {
  unsigned char header[2];
  if (!ReadExactly(fd, reinterpret_cast<char*>(header), 2)) return false;
  // The summary's length is big-endian: header bytes 01 02 give 1 << 8 | 2 = 258.
  std::string summary_bytes(static_cast<size_t>(header[0]) << 8 | header[1], '\0');
  if (!ReadExactly(fd, summary_bytes.data(), summary_bytes.size())) return false;
  vexal::PackageSummary summary;
  // A negative size must be refused before the cast to size_t below, which would turn it into a
  // huge allocation.
  if (!summary.ParseFromString(summary_bytes) || summary.size() < 0) return false;
  payload->assign(static_cast<size_t>(summary.size()), '\0');
  return ReadExactly(fd, payload->data(), payload->size());
}

// Clears every set field numbered from 1000 up, in message and in every
// message below it, and whatever the parser kept as unknown.
void StripExtensions(google::protobuf::Message* message) {
  const auto* reflection = message->GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const auto* field : fields) {
    if (field->number() >= kFirstExtensionField) {
      reflection->ClearField(message, field);
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          StripExtensions(reflection->MutableRepeatedMessage(message, field, i));
        }
      } else {
        StripExtensions(reflection->MutableMessage(message, field));
      }
    }
  }
  // Unknown fields survive parsing and would be written out again by the serializer.
  message->DiscardUnknownFields();
}

int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

// The lock is released before the joins because Accept takes it too. Once the acceptor is joined,
// nothing appends to relays_ or fds_, so both are walked without the lock.
FrameRelay::~FrameRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
  for (int fd : fds_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool FrameRelay::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

// The caller holds mutex_; the destructor closes the descriptor.
void FrameRelay::Track(int fd) { fds_.push_back(fd); }

// One client connection and its connection to the server.
struct FrameRelay::Pair {
  int client = -1;
  int server = -1;
  // Set when the server's next reply is to be dropped and the pair cut.
  std::atomic<bool> cutAtNextReply{false};

  // Uses shutdown, not close, so the other thread wakes while both numbers stay reserved. Both
  // threads call it, and a repeat does no harm.
  void Cut() const {
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
  }
};

void FrameRelay::Accept() {
  for (;;) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    int server = ConnectTo(server_port_);
    std::lock_guard<std::mutex> lock(mutex_);
    Track(client);
    // Tested under the lock the destructor sets it under: a client is either in fds_ when the
    // destructor shuts those down, or is turned away here. The server socket is not tracked yet,
    // so it is closed on the spot.
    if (server < 0 || stopping_) {
      shutdown(client, SHUT_RDWR);
      if (server >= 0) close(server);
      if (stopping_) return;
      continue;
    }
    Track(server);
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->server = server;
    relays_.emplace_back([this, pair] { RelayRequests(pair); });
    relays_.emplace_back([this, pair] { RelayReplies(pair); });
  }
}

// Requests from the client to the server until either side ends; then both
// directions of the pair are shut down.
void FrameRelay::RelayRequests(std::shared_ptr<Pair> pair) {
  std::string payload;
  comm_web2vs::Package package;
  while (ReadFramePayload(pair->client, &payload) && package.ParsePartialFromString(payload)) {
    const Verdict verdict = options_.judge ? options_.judge(package) : Verdict::kForward;
    if (verdict == Verdict::kCutBefore) break;
    // Set before the request is sent, so the reply cannot arrive ahead of the flag.
    if (verdict == Verdict::kCutAfter) pair->cutAtNextReply = true;
    if (options_.strip_extensions) StripExtensions(&package);
    if (!WriteAll(pair->server, build_frame(package.SerializePartialAsString()))) break;
  }
  pair->Cut();
}

// Replies from the server to the client, the same way.
void FrameRelay::RelayReplies(std::shared_ptr<Pair> pair) {
  std::string payload;
  comm_web2vs::Package package;
  while (ReadFramePayload(pair->server, &payload) && package.ParsePartialFromString(payload)) {
    // Checked after a whole reply has been read, which shows that the server answered, and before
    // any of it is written to the client.
    if (pair->cutAtNextReply) break;
    if (options_.strip_extensions) StripExtensions(&package);
    if (!WriteAll(pair->client, build_frame(package.SerializePartialAsString()))) break;
  }
  pair->Cut();
}

}  // namespace nimbora_test
