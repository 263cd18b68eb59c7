/*
 * Carries pipe messages over local sockets. A pipe name is first turned into a socket path; the
 * server side then looks up or creates the listening socket for that path in a table guarded by a
 * mutex, and accepts one client per instance, while the client side connects to the path directly.
 * From then on both sides use the same read, write, peer and close functions on the instance's own
 * connection. Errors from system calls are translated into the platform's last error before false,
 * null or -1 is returned.
 */
#include "platform/service/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/winerror.h"

struct PipeInstance {
  int listener = -1;    // shared listening socket (server side), not owned
  int connection = -1;  // owned
};

namespace {

constexpr char kDefaultPipeDirectory[] = "/run/nimbora";
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr mode_t kPipeMode = 0666;

// Device and inode identify the socket file that bind made, so that another file later put at the
// same path is not mistaken for it.
struct Listener {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// Listening sockets by socket path; they live as long as the process.
std::mutex g_listenersLock;
std::map<std::string, Listener> g_listeners;

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The terminator must fit too: with Linux's 108-byte sun_path the longest path is 107
  // characters.
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool FailWithErrno(int err) {
  SetLastError(WinErrorFromErrno(err));
  return false;
}

int FailedDescriptor(int err) {
  SetLastError(WinErrorFromErrno(err));
  return -1;
}

// True when something accepts connections at the path.
bool SocketIsLive(const sockaddr_un& address) {
  // The probe must have the listener's socket type, as a connect between different types fails. A
  // live server sees it as a client that connects and leaves at once.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return live;
}

// A socket file at the path left by an ended process is removed; a live one,
// or anything that is not a socket, is left alone (and bind then fails).
void RemoveStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat info{};
  // lstat examines the name itself, so a symbolic link that leads to a socket is not removed.
  if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  if (!SocketIsLive(address)) unlink(path.c_str());
}

bool ListenerStillNamed(const std::string& path, const Listener& listener) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
         info.st_dev == listener.device && info.st_ino == listener.inode;
}

// The listening socket of a path, created on first use. -1 and the last error
// on failure. Caller holds g_listenersLock.
int ListenerFor(const std::string& path) {
  auto found = g_listeners.find(path);
  if (found != g_listeners.end()) {
    if (ListenerStillNamed(path, found->second)) return found->second.fd;
    // The socket file was removed or replaced: nobody can reach this listener.
    close(found->second.fd);
    g_listeners.erase(found);
  }

  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  std::string directory = PipeDirectory();
  // mkdir creates only the last component, so a missing parent directory is a failure. An existing
  // directory is the normal case after the first pipe.
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return FailedDescriptor(errno);

  RemoveStaleSocket(path, address);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailedDescriptor(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int err = errno;
    close(fd);
    // bind refuses a path where a file still exists. After RemoveStaleSocket that means a live
    // socket or a file of another kind, hence access denied. errno was saved because close may
    // change it.
    SetLastError(err == EADDRINUSE ? ERROR_ACCESS_DENIED : WinErrorFromErrno(err));
    return -1;
  }
  struct stat info{};
  // bind applies the umask to the new file, so the mode is set explicitly. It is set before
  // listen, so the socket takes no clients until its mode is right. A failure here removes the
  // file, since bind has already created it.
  if (chmod(path.c_str(), kPipeMode) != 0 || listen(fd, SOMAXCONN) != 0 ||
      lstat(path.c_str(), &info) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return FailedDescriptor(err);
  }
  g_listeners[path] = Listener{fd, info.st_dev, info.st_ino};
  return fd;
}

bool UsablePipe(PipeHandle pipe) {
  if (pipe == nullptr || pipe->connection < 0) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return false;
  }
  return true;
}

}  // namespace

std::string PipeDirectory() {
  const char* configured = std::getenv("NIMBORA_PIPE_DIR");
  return configured != nullptr && configured[0] != '\0' ? configured : kDefaultPipeDirectory;
}

std::string PipeSocketPath(const char* pipeName) {
  if (pipeName == nullptr) return {};
  // sizeof also counts the terminator; the prefix itself has 9 characters. The comparison is
  // exact, so case matters.
  const size_t prefixLength = sizeof(kPipePrefix) - 1;
  if (std::strncmp(pipeName, kPipePrefix, prefixLength) != 0) return {};
  std::string name = pipeName + prefixLength;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return {};
  }
  std::string path = PipeDirectory() + "/" + name;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

PipeHandle CreateNamedPipe(const char* pipeName) {
  std::string path = PipeSocketPath(pipeName);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  int listener;
  {
    // The lock spans lookup and creation, so two threads making the first instance of a name
    // cannot both bind it. It is released before any accept, so a waiting instance does not hold
    // up others.
    std::lock_guard<std::mutex> hold(g_listenersLock);
    listener = ListenerFor(path);
  }
  if (listener < 0) return nullptr;
  return new PipeInstance{listener, -1};
}

bool ConnectNamedPipe(PipeHandle pipe) {
  // A client instance has listener -1 and is refused here. A server instance that still has a
  // connection must be disconnected first, or its descriptor would be overwritten and leak.
  if (pipe == nullptr || pipe->listener < 0 || pipe->connection >= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int connection;
  do {
    connection = accept4(pipe->listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection < 0 && errno == EINTR);
  if (connection < 0) return FailWithErrno(errno);
  pipe->connection = connection;
  return true;
}

PipeHandle OpenNamedPipe(const char* pipeName) {
  std::string path = PipeSocketPath(pipeName);
  sockaddr_un address;
  if (path.empty() || !FillAddress(path, &address)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(WinErrorFromErrno(errno));
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int err = errno;
    close(fd);
    // A refused connection means the socket file exists but nothing listens on it; callers get the
    // same code as for a pipe that does not exist.
    SetLastError(err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(err));
    return nullptr;
  }
  return new PipeInstance{-1, fd};
}

bool ReadPipeMessage(PipeHandle pipe, void* buffer, uint32_t capacity, uint32_t* bytesRead) {
  if (!UsablePipe(pipe)) return false;
  iovec part{buffer, capacity};
  // recvmsg is used because it returns msg_flags, where MSG_TRUNC tells that the message did not
  // fit. With a capacity of 1024, a message of 1025 bytes sets the flag and one of 1024 does not.
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t received;
  do {
    received = recvmsg(pipe->connection, &message, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE : WinErrorFromErrno(errno));
    return false;
  }
  if (received == 0) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  if ((message.msg_flags & MSG_TRUNC) != 0) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  if (bytesRead != nullptr) *bytesRead = static_cast<uint32_t>(received);
  return true;
}

bool WritePipeMessage(PipeHandle pipe, const void* data, uint32_t length) {
  if (!UsablePipe(pipe)) return false;
  ssize_t sent;
  do {
    // A SOCK_SEQPACKET send takes the whole message or fails, so there is no remainder to send in
    // a loop. MSG_NOSIGNAL turns the signal for a gone peer into EPIPE.
    sent = send(pipe->connection, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    SetLastError(errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN
                     ? ERROR_BROKEN_PIPE
                     : WinErrorFromErrno(errno));
    return false;
  }
  return true;
}

void DisconnectNamedPipe(PipeHandle pipe) {
  if (pipe == nullptr || pipe->connection < 0) return;
  // shutdown acts on the connection itself and wakes a read blocked on it, which close alone would
  // not do. The reset to -1 lets ConnectNamedPipe accept again and keeps CloseNamedPipe from
  // closing the number twice.
  shutdown(pipe->connection, SHUT_RDWR);
  close(pipe->connection);
  pipe->connection = -1;
}

bool GetPipePeer(PipeHandle pipe, PipePeer* peer) {
  if (!UsablePipe(pipe)) return false;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(pipe->connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return FailWithErrno(errno);
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  peer->pid = credentials.pid;
  peer->groups.clear();
  // The supplementary groups: asked with room for a few, then with the
  // room the kernel says it needs.
  std::vector<gid_t> groups(32);
  // On ERANGE the kernel has stored the needed size in bytes. With 40 groups the first try offers
  // 128 bytes, learns that 160 are needed, and the second offers room for 41.
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(pipe->connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer->groups.assign(groups.begin(), groups.end());
      return true;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  return true;  // the primary group is known; supplementary ones are not
}

bool PipePeerConnected(PipeHandle pipe) {
  if (pipe == nullptr || pipe->connection < 0) return false;
  pollfd state{pipe->connection, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) < 0) return true;  // cannot tell: assume it is there
  // Hang-up is tested before data, so a peer that has gone counts as disconnected even if messages
  // it sent are still unread.
  if ((state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return false;
  if ((state.revents & POLLIN) != 0) {
    char byte;
    // MSG_PEEK leaves the message queued for the next read. Zero means end of file; an error
    // counts as still connected.
    return recv(pipe->connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }
  return true;
}

void CloseNamedPipe(PipeHandle pipe) {
  if (pipe == nullptr) return;
  // The listener stays open because other instances and the table share it.
  if (pipe->connection >= 0) close(pipe->connection);
  delete pipe;
}
