// Registration on the service controller's control pipe, for a server started
// with "runbyservice": connect to the pipe's socket, send
// {"here":"NimboraVSService"} as one message, and wait on a thread of its own
// for the message "quit", which calls the given stop action. When the pipe
// does not exist the server simply runs without it.
// Start and Stop belong to the main thread; the quit action runs on the
// watch thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

// The socket path of the controller's pipe in the pipe directory
// (env NIMBORA_PIPE_DIR, default /run/nimbora).
std::string ControlPipeSocketPath();

class ControlPipeWatch {
 public:
  ControlPipeWatch() = default;
  ControlPipeWatch(const ControlPipeWatch&) = delete;
  ControlPipeWatch& operator=(const ControlPipeWatch&) = delete;
  ~ControlPipeWatch();

  // True when registered; false (with the reason) when there is no pipe or
  // the registration failed.
  bool Start(std::function<void()> on_quit, std::string* reason);
  void Stop();

 private:
  void Watch(std::function<void()> on_quit);

  int fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};
