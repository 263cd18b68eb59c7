// A stand-in for a peer that knows only the message catalogue: a relay on
// 127.0.0.1 between the clients and the real server that drops every field
// numbered 1000 or above (our own extensions) from each request before the
// server sees it and from each reply before the client does, as a server or
// client built from the catalogue alone would ignore them. Frames are read,
// stripped and framed again; a frame that does not parse ends its connection.
//
// One relay thread per direction of each connection; the destructor stops
// and joins them all. Start and the destructor belong to one test thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbora_test {

class CatalogueOnlyProxy {
 public:
  explicit CatalogueOnlyProxy(uint16_t server_port) : server_port_(server_port) {}
  CatalogueOnlyProxy(const CatalogueOnlyProxy&) = delete;
  CatalogueOnlyProxy& operator=(const CatalogueOnlyProxy&) = delete;
  ~CatalogueOnlyProxy();

  // Listens on a free loopback port; false when it cannot.
  bool Start();
  uint16_t port() const { return port_; }

 private:
  void Accept();
  void Relay(int from, int to);
  void Track(int fd);

  uint16_t server_port_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  bool stopping_ = false;
};

}  // namespace nimbora_test
