/*
 * Connects to a local socket, announces this server there and runs a callback when the peer sends
 * a quit message. Start connects and sends on the caller's thread, then leaves the waiting to
 * Watch on a new one; Stop wakes that thread through the eventfd, joins it and closes both
 * descriptors. The callback must not call Stop, which would join the very thread it runs on.
 */
#include "vserver/control_pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char kPipeName[] = "myNimboraSrvCtrl-21081504-b94e1fad-762c-417f-8fad-8f0f32ab256c-namedpipe";
const char kRegistration[] = "{\"here\":\"NimboraVSService\"}";
const char kQuit[] = "quit";

}  // namespace

std::string ControlPipeSocketPath() {
  const char* configured = std::getenv("NIMBORA_PIPE_DIR");
  std::string dir = configured && configured[0] ? configured : "/run/nimbora";
  return dir + "/" + kPipeName;
}

ControlPipeWatch::~ControlPipeWatch() { Stop(); }

bool ControlPipeWatch::Start(std::function<void()> on_quit, std::string* reason) {
  std::string path = ControlPipeSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Linux gives sun_path 108 bytes, one of them for the terminating NUL, so the path may have 107;
  // the name takes 72 and the slash one, leaving 34 for the directory.
  if (path.size() >= sizeof addr.sun_path) {
    *reason = "the control pipe path is too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *reason = "no control pipe at " + path + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  if (send(fd_, kRegistration, sizeof kRegistration - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRegistration - 1)) {
    *reason = std::string("registration on the control pipe failed: ") + std::strerror(errno);
    Stop();
    return false;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    *reason = std::string("cannot create an event: ") + std::strerror(errno);
    Stop();
    return false;
  }
  // Started last, since Watch reads both descriptors without a lock.
  thread_ = std::thread(&ControlPipeWatch::Watch, this, std::move(on_quit));
  return true;
}

void ControlPipeWatch::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    // The join comes before the closes, or Watch could poll a descriptor number already reused.
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  fd_ = -1;
  stop_fd_ = -1;
}

void ControlPipeWatch::Watch(std::function<void()> on_quit) {
  char message[1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    ssize_t got = recv(fd_, message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    // The controller closed the pipe without a word: keep serving, since only
    // "quit" asks this server to end.
    if (got <= 0) return;
    // Only an exact match counts: "quit" plus a newline is five bytes, not four, and is ignored.
    if (static_cast<size_t>(got) == sizeof kQuit - 1 && std::memcmp(message, kQuit, got) == 0) {
      on_quit();
      return;
    }
  }
}
