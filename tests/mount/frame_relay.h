// A relay on 127.0.0.1 between the clients and the real server that frames
// pass through one by one, for tests of what a peer or the network does to
// them:
// - with strip_extensions it stands in for a peer that knows only the message
//   catalogue: every field numbered 1000 or above (our own extensions) is
//   dropped from each request before the server sees it and from each reply
//   before the client does, as a server or client built from the catalogue
//   alone would ignore them;
// - judge, when set, decides for each request whether it goes through, or
//   whether the connection is cut before the server sees it, or after the
//   server has served it and before its reply reaches the client.
// Frames are read, changed and framed again; a frame that does not parse
// ends its connection.
//
// One relay thread per direction of each connection; the destructor stops
// and joins them all. Start and the destructor belong to one test thread;
// judge runs on the relay threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/commweb2vs.pb.h"

namespace nimbora_test {

class FrameRelay {
 public:
  enum class Verdict {
    kForward,
    kCutBefore,  // the connection is cut; the server never sees the request
    kCutAfter,   // the server serves it; the connection is cut before its reply
  };
  struct Options {
    bool strip_extensions = false;
    std::function<Verdict(const comm_web2vs::Package& request)> judge;
  };

  FrameRelay(uint16_t server_port, Options options) : server_port_(server_port), options_(std::move(options)) {}
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;
  ~FrameRelay();

  // Listens on a free loopback port; false when it cannot.
  bool Start();
  uint16_t port() const { return port_; }

 private:
  struct Pair;
  void Accept();
  void RelayRequests(std::shared_ptr<Pair> pair);
  void RelayReplies(std::shared_ptr<Pair> pair);
  void Track(int fd);

  uint16_t server_port_;
  Options options_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  bool stopping_ = false;
};

}  // namespace nimbora_test
