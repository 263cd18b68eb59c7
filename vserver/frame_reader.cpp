#include "vserver/frame_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "protocol/framing.h"
#include "protocol/pkg.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client that reads none of its reply for this long is given up.
constexpr int kWriteTimeoutMs = 30000;

enum class WaitResult { kReady, kStopped, kTimeout, kError };

// Waits until fd has the given events; timeout_ms < 0 waits without limit.
WaitResult WaitFor(int fd, short events, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int rc = poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return WaitResult::kError;
    if (rc == 0) return WaitResult::kTimeout;
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::kStopped;
    return WaitResult::kReady;
  }
}

// Fills the input's empty buffer with what the socket has, waiting for it
// (until the deadline, when it is not the far future) when nothing is there
// yet. started says whether a frame has begun (an end of stream is then a
// cut frame).
FrameStatus Refill(FrameInput* input, int stop_fd, bool started, Clock::time_point deadline) {
  input->start = input->end = 0;
  for (;;) {
    // What is there already is taken without a wait.
    ssize_t got = recv(input->fd, input->buffer.data(), input->buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      input->end = static_cast<size_t>(got);
      return FrameStatus::kOk;
    }
    if (got == 0) return started ? FrameStatus::kMalformed : FrameStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameStatus::kIoError;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return FrameStatus::kTimeout;
      timeout_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    switch (WaitFor(input->fd, POLLIN, stop_fd, timeout_ms)) {
      case WaitResult::kReady: break;
      case WaitResult::kStopped: return FrameStatus::kStopped;
      case WaitResult::kTimeout: continue;  // the deadline decides, above
      case WaitResult::kError: return FrameStatus::kIoError;
    }
  }
}

// Reads exactly size bytes, from the buffer first.
FrameStatus ReadExactly(FrameInput* input, int stop_fd, char* destination, size_t size, bool started,
                        Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    if (input->start == input->end) {
      FrameStatus status = Refill(input, stop_fd, started || done > 0, deadline);
      if (status != FrameStatus::kOk) return status;
    }
    size_t take = std::min(size - done, input->end - input->start);
    std::memcpy(destination + done, input->buffer.data() + input->start, take);
    input->start += take;
    done += take;
  }
  return FrameStatus::kOk;
}

}  // namespace

FrameStatus ReadFrame(FrameInput* input, int stop_fd, const FrameLimits& limits, std::string* payload,
                      bool first_frame) {
  payload->clear();
  unsigned char header[2];
  // The deadline is set from the first byte on; before it, waiting is free,
  // but for a connection's first frame.
  Clock::time_point first_deadline = first_frame
                                         ? Clock::now() + std::chrono::milliseconds(limits.first_frame_timeout_ms)
                                         : Clock::time_point::max();
  FrameStatus status =
      ReadExactly(input, stop_fd, reinterpret_cast<char*>(header), 1, false, first_deadline);
  if (status != FrameStatus::kOk) return status;
  Clock::time_point deadline =
      std::min(first_deadline, Clock::now() + std::chrono::milliseconds(limits.frame_timeout_ms));
  status = ReadExactly(input, stop_fd, reinterpret_cast<char*>(header) + 1, 1, true, deadline);
  if (status != FrameStatus::kOk) return status;

  size_t summary_size = static_cast<size_t>(header[0]) << 8 | header[1];
  if (summary_size == 0) return FrameStatus::kMalformed;
  std::string summary_bytes(summary_size, '\0');
  status = ReadExactly(input, stop_fd, summary_bytes.data(), summary_size, true, deadline);
  if (status != FrameStatus::kOk) return status;
  vexal::PackageSummary summary;
  if (!summary.ParseFromString(summary_bytes)) return FrameStatus::kMalformed;
  if (summary.size() <= 0 || static_cast<size_t>(summary.size()) > limits.max_payload) {
    return FrameStatus::kMalformed;
  }

  // The payload grows with the bytes that arrive, never from the announced
  // size alone: a peer that announces a large payload and sends little of it
  // costs what it sent.
  const size_t size = static_cast<size_t>(summary.size());
  while (payload->size() < size) {
    if (input->start == input->end) {
      status = Refill(input, stop_fd, true, deadline);
      if (status != FrameStatus::kOk) return status;
    }
    size_t take = std::min(size - payload->size(), input->end - input->start);
    payload->append(input->buffer.data() + input->start, take);
    input->start += take;
  }
  if (summary.has_crc32() && summary.crc32() != 0) {
    uint32_t crc = crc32_update(0, payload->data(), payload->size());
    if (crc != static_cast<uint32_t>(summary.crc32())) return FrameStatus::kMalformed;
  }
  return FrameStatus::kOk;
}

bool WriteAll(int fd, int stop_fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd, POLLOUT, stop_fd, kWriteTimeoutMs) != WaitResult::kReady) return false;
      continue;
    }
    return false;
  }
  return true;
}

const char* DescribeFrameStatus(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk: return "ok";
    case FrameStatus::kClosed: return "closed by the peer";
    case FrameStatus::kStopped: return "server stopping";
    case FrameStatus::kMalformed: return "malformed frame";
    case FrameStatus::kTimeout: return "frame not completed in time";
    case FrameStatus::kIoError: return "read error";
  }
  return "unknown";
}
