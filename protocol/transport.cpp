#include "protocol/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "platform/winerror.h"
#include "protocol/framing.h"
#include "protocol/pkg.pb.h"

namespace {

// The process's one connection. The flags are only ever set; the socket is
// forgotten once closed so that a second close cannot hit a reused descriptor.
struct Connection {
  SOCKET socket = INVALID_SOCKET;
  bool started = false;
  bool connected = false;
  // The servers of the last vs_connect, for vs_reconnect, and which of them
  // the open (or last) connection reached.
  std::vector<std::string> addresses;
  size_t current = 0;
  int port = 0;
  uint64_t connects = 0;
};

Connection g_connection;

constexpr int kWaitMicroseconds = 100;
constexpr int kPassesPerMultiplier = 1000000 / kWaitMicroseconds;
constexpr int kSendBudgetDefault = 10;
constexpr int kSendBudgetRetry = 20;
constexpr size_t kDrainBufferSize = 1048576;
constexpr auto kDrainLimit = std::chrono::seconds(1);

// Results with this bit set are format or allocation failures that drain the
// socket before they are reported (12 -> 4, 13 -> 5).
constexpr int kRecvDrainBit = 8;
constexpr int kRecvFormatError = kRecvBadFormat | kRecvDrainBit;
constexpr int kRecvAllocError = kRecvNoMemory | kRecvDrainBit;
constexpr int kRecvSelectException = -3;

// Winsock reports socket errors as 10000 plus the BSD number of the error.
int WsaErrorFromErrno(int err) {
  switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;  // sending to a peer that is gone: a reset on Winsock
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return static_cast<int>(WinErrorFromErrno(err));
  }
}

// The Winsock start-up of this platform: sockets need no preparation, so only
// the flag that vs_close consults is kept.
bool StartSockets() { return true; }
void CleanupSockets() {}

enum class Readiness { kNothing, kFailed, kException, kReadable };

// One wait until the socket is readable, of at most wait_for (100
// microseconds unless told). poll rather than select: a descriptor number
// above FD_SETSIZE must not overrun an fd_set.
Readiness WaitReadable(SOCKET socket, int* error,
                       std::chrono::microseconds wait_for = std::chrono::microseconds(kWaitMicroseconds)) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLIN | POLLPRI;
  const long long micros = wait_for.count() > 0 ? wait_for.count() : 0;
  const timespec wait{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  const int ready = ppoll(&entry, 1, &wait, nullptr);
  if (ready == 0) return Readiness::kNothing;
  if (ready < 0) {
    *error = WsaErrorFromErrno(errno);
    return Readiness::kFailed;
  }
  if (entry.revents & POLLNVAL) {
    *error = WsaErrorFromErrno(ENOTSOCK);
    return Readiness::kFailed;
  }
  // A closed or failed connection reads as readable: recv then returns 0 or
  // the error, as on Winsock.
  if (entry.revents & (POLLIN | POLLHUP | POLLERR)) return Readiness::kReadable;
  if (entry.revents & POLLPRI) return Readiness::kException;
  return Readiness::kNothing;
}

ssize_t RecvSome(SOCKET socket, void* buffer, size_t length, int flags = 0) {
  ssize_t got;
  do {
    got = recv(socket, buffer, length, flags);
  } while (got < 0 && errno == EINTR);
  return got;
}

// What the socket holds already, without waiting: kNothingThere when it
// holds nothing yet.
constexpr ssize_t kNothingThere = -2;
ssize_t RecvIfThere(SOCKET socket, void* buffer, size_t length) {
  const ssize_t got = RecvSome(socket, buffer, length, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingThere;
  return got;
}

// Opens a TCP connection to a dotted IPv4 address; the socket, or
// INVALID_SOCKET with errno set.
SOCKET OpenSocket(const char* address, int port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return INVALID_SOCKET;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = inet_addr(address);
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    const int err = errno;
    close(s);
    errno = err;
    return INVALID_SOCKET;
  }
  return s;
}

// The addresses of an address text: one, or several separated by commas
// (servers that share one store; spaces around each are dropped).
std::vector<std::string> SplitAddresses(const char* text) {
  std::vector<std::string> addresses;
  std::string rest = text;
  size_t start = 0;
  for (;;) {
    const size_t comma = rest.find(',', start);
    std::string one = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = one.find_first_not_of(' ');
    const size_t last = one.find_last_not_of(' ');
    addresses.push_back(first == std::string::npos ? std::string() : one.substr(first, last - first + 1));
    if (comma == std::string::npos) return addresses;
    start = comma + 1;
  }
}

}  // namespace

int vs_connect(const char* address, int port) {
  vs_end_connection();
  ++g_connection.connects;
  g_connection.addresses = SplitAddresses(address);
  g_connection.current = 0;
  g_connection.port = port;
  if (!StartSockets()) {
    printf("Init Windows Socket failure, err=%d\n", WsaErrorFromErrno(errno));
    return -1;
  }
  g_connection.started = true;

  // The first server that answers, in the order given.
  for (size_t i = 0; i < g_connection.addresses.size(); ++i) {
    const char* one = g_connection.addresses[i].c_str();
    const SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
      printf("Create tcp socket failure, err=%d\n", WsaErrorFromErrno(errno));
      return -1;
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = inet_addr(one);
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      printf("Socket connect failure, err=%d, ip='%s:%d' may be invalid\n", WsaErrorFromErrno(errno), one,
             port);
      close(s);
      continue;
    }

    printf("Socket Connection Success!\n");
    g_connection.socket = s;
    g_connection.connected = true;
    g_connection.current = i;
    return 0;
  }
  return -1;
}

void vs_close() {
  vs_end_connection();
  g_connection.addresses.clear();  // nothing reopens a closed session
  if (g_connection.started) CleanupSockets();
}

bool vs_connected() { return g_connection.connected && g_connection.socket != INVALID_SOCKET; }

void vs_end_connection() {
  if (g_connection.connected && g_connection.socket != INVALID_SOCKET) close(g_connection.socket);
  g_connection.socket = INVALID_SOCKET;
  g_connection.connected = false;
}

uint64_t vs_connect_count() { return g_connection.connects; }

namespace {

// Opens a connection to the first of the addresses that accepts, starting
// with the one `first` steps after the last connection's.
int ReconnectFrom(size_t first) {
  vs_end_connection();
  if (g_connection.addresses.empty()) return -2;
  const size_t count = g_connection.addresses.size();
  for (size_t step = first; step < first + count; ++step) {
    const size_t i = (g_connection.current + step) % count;
    const SOCKET s = OpenSocket(g_connection.addresses[i].c_str(), g_connection.port);
    if (s == INVALID_SOCKET) continue;
    g_connection.socket = s;
    g_connection.connected = true;
    g_connection.current = i;
    return 0;
  }
  return -1;
}

}  // namespace

// The server of the last connection first, then the others in turn: a lost
// server's clients go on with another one of the same store.
int vs_reconnect() { return ReconnectFrom(0); }

int vs_reconnect_elsewhere() { return ReconnectFrom(1); }

size_t vs_address_count() { return g_connection.addresses.size(); }

bool vs_connection_idle_ok() {
  if (!vs_connected()) return false;
  pollfd entry{};
  entry.fd = g_connection.socket;
  entry.events = POLLIN | POLLPRI;
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

int sk_send(SOCKET socket, const char* bytes, int length, int* sent, int budget) {
  *sent = 0;
  if (budget == 0) budget = kSendBudgetDefault;
  while (budget > 0) {
    --budget;
    // MSG_NOSIGNAL: a peer that went away is a failed send, not a SIGPIPE.
    const ssize_t n = send(socket, bytes + *sent, static_cast<size_t>(length - *sent), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = WsaErrorFromErrno(errno);
      printf("Send failure, err=%d\n", code);
      return code;
    }
    *sent += static_cast<int>(n);
    if (*sent >= length) return 0;
  }
  printf("Sk send timeout!\n");
  return *sent > 0 ? kSendBudgetUsedSome : kSendBudgetUsedNone;
}

void sk_drain(SOCKET socket) {
  std::vector<char> discard(kDrainBufferSize);
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int error = 0;
    if (WaitReadable(socket, &error) != Readiness::kReadable) return;
    if (RecvSome(socket, discard.data(), discard.size()) <= 0) return;
  }
}

int sk_recv(SOCKET socket, uint32_t* crc, std::string* payload, int* received, int multiplier) {
  enum class Stage { kHeader, kSummary, kPayload };

  payload->clear();
  *received = 0;
  *crc = 0;
  int result = -1;
  int passes = kPassesPerMultiplier * multiplier;
  // The passes bound the loop (a wait that fails at once counts as one);
  // the time is bounded by the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(
                                                                 static_cast<int64_t>(passes) * kWaitMicroseconds);

  unsigned char local[kRecvLocalBufferSize];
  std::vector<unsigned char> heap;  // a payload larger than local, as far as it arrived
  unsigned char* buffer = local;
  Stage stage = Stage::kHeader;
  int expected = 2;
  int stage_length = 2;
  int position = 0;
  int payload_size = 0;

  for (;;) {
    if (--passes <= 0) break;
    ssize_t got = kNothingThere;
    // A large payload's buffer has room for the next step of it only.
    int chunk = expected;
    if (buffer != local) {
      chunk = expected < kRecvGrowStep ? expected : kRecvGrowStep;
      const size_t room = static_cast<size_t>(position) + static_cast<size_t>(chunk);
      if (heap.size() < room) {
        try {
          heap.resize(room);
        } catch (const std::bad_alloc&) {
          printf("malloc %d Byte fail!\n", payload_size);
          result = kRecvAllocError;
          break;
        }
      }
      buffer = heap.data();
    }
    // Once the reply has begun, its later parts have mostly arrived with it:
    // they are taken without a wait.
    if (stage != Stage::kHeader || position > 0) {
      got = RecvIfThere(socket, buffer + position, static_cast<size_t>(chunk));
    }
    if (got == kNothingThere) {
      int error = 0;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      switch (WaitReadable(socket, &error, left)) {
        case Readiness::kNothing:
          if (std::chrono::steady_clock::now() >= deadline) passes = 0;
          continue;
        case Readiness::kFailed:
          result = error;
          printf("Select fail! err=%d\n", error);
          continue;
        case Readiness::kException:
          result = kRecvSelectException;
          printf("Select exception!\n");
          continue;
        case Readiness::kReadable:
          break;
      }
      got = RecvSome(socket, buffer + position, static_cast<size_t>(chunk));
    }
    if (got < 0) {
      result = WsaErrorFromErrno(errno);
      printf("Recv fail! err=%d\n", result);
      continue;
    }
    // A read of 0 bytes: the peer closed, nothing more will come. It ends as
    // a time-out would, without spinning through the remaining passes.
    if (got == 0) {
      passes = 0;
      break;
    }
    expected -= static_cast<int>(got);
    *received += static_cast<int>(got);
    if (expected > 0) {
      position += static_cast<int>(got);
      continue;
    }

    if (stage == Stage::kHeader) {
      const int summary_length = local[0] * 256 + local[1];
      if (summary_length == 0) {
        printf("pkt header parse error!\n");
        result = kRecvFormatError;
        break;
      }
      stage = Stage::kSummary;
      expected = stage_length = summary_length;
      position = 0;
    } else if (stage == Stage::kSummary) {
      vexal::PackageSummary summary;
      // Parsed without the library's own logging; a missing size fails here.
      // An empty or negative size announces no payload worth parsing and
      // would leave the stream out of step: a format error as well.
      if (!summary.ParsePartialFromArray(local, stage_length) || !summary.IsInitialized() ||
          summary.size() <= 0) {
        printf("data header parse error!\n");
        result = kRecvFormatError;
        break;
      }
      *crc = summary.has_crc32() ? static_cast<uint32_t>(summary.crc32()) : 0;
      payload_size = summary.size();
      if (payload_size > kMaxReplyPayloadBytes) {
        printf("data header parse error!\n");
        result = kRecvFormatError;
        break;
      }
      if (payload_size > kRecvLocalBufferSize) {
        heap.clear();
        buffer = nullptr;  // the heap buffer, grown at the next read
      }
      stage = Stage::kPayload;
      expected = stage_length = payload_size;
      position = 0;
    } else {
      payload->assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(payload_size));
      result = kRecvOk;
      break;
    }
  }

  if (result != kRecvOk && passes <= 0) {
    printf("sk_recv timeout, rest=%d\n", expected);
    result = *received > 0 ? kRecvTimeoutPartial : kRecvTimeoutNothing;
  }
  if (result & kRecvDrainBit) {
    result &= ~kRecvDrainBit;
    sk_drain(socket);
  }
  return result;
}

namespace {

// Sends bytes on the connection; a send that got nothing out is tried once
// more with the larger budget.
bool SendOnConnection(const std::string& bytes) {
  const SOCKET socket = g_connection.socket;
  int sent = 0;
  int rc = sk_send(socket, bytes.data(), static_cast<int>(bytes.size()), &sent, kSendBudgetDefault);
  if (rc == kSendBudgetUsedNone) {
    rc = sk_send(socket, bytes.data(), static_cast<int>(bytes.size()), &sent, kSendBudgetRetry);
  }
  return rc == 0;
}

}  // namespace

bool vs_send_frames(const std::vector<std::string>& payloads) {
  std::string frames;
  for (const std::string& payload : payloads) append_frame(payload, &frames);
  return SendOnConnection(frames);
}

bool vs_exchange(const std::string& payload, std::string* received, int mode) {
  const SOCKET socket = g_connection.socket;
  if ((mode & kExchangeSend) && !SendOnConnection(build_frame(payload))) {
    if (received != nullptr) received->clear();
    return false;
  }
  if (mode & kExchangeReceive) {
    uint32_t crc = 0;
    int count = 0;
    int rc = sk_recv(socket, &crc, received, &count, 1);
    if (rc == kRecvTimeoutNothing && (mode & kExchangeBrief) == 0) {
      rc = sk_recv(socket, &crc, received, &count, (mode & kExchangePatient) ? kPatientReplySeconds - 1 : 2);
    }
    if (rc != kRecvOk || (crc != 0 && crc32_update(0, received->data(), received->size()) != crc)) {
      received->clear();
      return false;
    }
  }
  return true;
}
