// Reading request frames on the server side and writing reply frames. The
// server reads with blocking calls, waiting in poll() on the connection and
// on the server's stop event together, so a stop wakes every reader. Once a
// frame has begun, the rest must arrive within the frame time limit; between
// frames a connection may stay idle for as long as the client likes, except
// before its first frame, which must be whole within the first-frame limit.
// Each call works on one connection and may run on that connection's thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct FrameLimits {
  size_t max_payload = 4 * 1024 * 1024;
  int frame_timeout_ms = 30000;
  int first_frame_timeout_ms = 10000;
};

enum class FrameStatus {
  kOk,
  kClosed,     // the peer closed the connection between frames
  kStopped,    // the stop event fired
  kMalformed,  // zero or unparsable summary, bad size, CRC mismatch, cut frame
  kTimeout,    // a frame began but did not complete in time
  kIoError,
};

// One connection's receiving side: bytes taken from the socket ahead of the
// frame being read stay here for the next frame, so a request usually costs
// one receive call instead of one per part of the frame.
struct FrameInput {
  explicit FrameInput(int socket_fd) : fd(socket_fd), buffer(kBufferSize) {}
  static constexpr size_t kBufferSize = 64 * 1024;
  int fd;
  std::vector<char> buffer;
  size_t start = 0;  // the unread bytes are buffer[start, end)
  size_t end = 0;
  // Whether bytes of a next frame have arrived already.
  bool HasBufferedBytes() const { return start < end; }
};

// Reads one frame; payload receives its bytes on kOk. The first frame of a
// connection (first_frame) times out also while no byte of it has come.
FrameStatus ReadFrame(FrameInput* input, int stop_fd, const FrameLimits& limits, std::string* payload,
                      bool first_frame = false);

// Writes all bytes, waiting while the socket is full; false on any error or
// when the stop event fires first.
bool WriteAll(int fd, int stop_fd, const std::string& bytes);

const char* DescribeFrameStatus(FrameStatus status);
