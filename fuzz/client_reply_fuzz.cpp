// The protocol client's reading of replies, transport and exchange together:
// a stand-in for the server on 127.0.0.1 reads each request the client sends
// and answers it with the input's bytes, then ends its side of the stream.
// The first input byte picks the request, so each request's own reading of
// its reply is reached; the rest is what the "server" sends back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/commweb2vs.pb.h"
#include "protocol/requests.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"

namespace {

int g_port = 0;
std::mutex g_answer_lock;
std::string g_answer;

// Reads what arrives: one read (until_closed false) or everything until the
// peer closes, giving up after wait_ms of silence; true when any byte came.
bool ReadSome(int fd, int wait_ms, bool until_closed) {
  bool any = false;
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0) return any;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return any;
    any = true;
    if (!until_closed) return true;
  }
}

// Serves one connection at a time: waits for the request, answers with the
// current input's bytes, ends its side and waits for the client to close.
void ServeForever(int listener) {
  for (;;) {
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (ReadSome(connection, 1000, false)) {
      std::string answer;
      {
        std::lock_guard<std::mutex> guard(g_answer_lock);
        answer = g_answer;
      }
      size_t sent = 0;
      while (sent < answer.size()) {
        ssize_t n = send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(connection, SHUT_WR);
      ReadSome(connection, 1000, true);
    }
    close(connection);
  }
}

void RunRequest(uint8_t choice) {
  DirIds dir{1, 0};
  FileIds file{2, 0, 1};
  switch (choice % 8) {
    case 0: {
      comm_web2vs::ReplyListDir reply;
      req_list_dir(dir, &reply);
      break;
    }
    case 1: {
      comm_web2vs::ReplyFileAllVersion reply;
      req_file_versions(file, &reply);
      break;
    }
    case 2: {
      comm_web2vs::VersionInfo version;
      req_latest_version(file, &version);
      break;
    }
    case 3: {
      DirIds made;
      req_create_directory(dir, L"name", &made);
      break;
    }
    case 4: {
      int64_t used = 0;
      req_used_size(&used);
      break;
    }
    case 5: {
      std::string hash;
      req_content_hash(file, &hash);
      break;
    }
    case 6: {
      FileIds moved;
      req_move_file(file, dir, L"other", &moved);
      break;
    }
    default: {
      comm_web2vs::DirStruct status;
      req_dir_status(dir, &status);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client's messages go to standard output: keep the fuzzer's log short.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  g_port = ntohs(address.sin_port);
  std::thread(ServeForever, listener).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    std::lock_guard<std::mutex> guard(g_answer_lock);
    g_answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  set_session_token("fuzz-token");
  if (vs_connect("127.0.0.1", g_port) != 0) return 0;
  RunRequest(data[0]);
  vs_close();
  return 0;
}
