// The version server's receiving side on a throwaway store: the input is the
// byte stream of one connection, read by the frame reader exactly as a
// connection thread reads it, and every request it yields is served by the
// dispatcher against a store with one account. Without a token the fuzzer
// reaches the unauthenticated surface (framing, parsing, logins, refusals).
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vserver/accounts.h"
#include "vserver/frame_reader.h"
#include "vserver/request_dispatch.h"
#include "vserver/schema.h"
#include "vserver/service_context.h"
#include "vserver/sqlite_database.h"

namespace {

Database* g_db = nullptr;
ServiceContext g_context;
int g_stop_fd = -1;
// At most this many requests of one input are served.
constexpr int kMaxRequests = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/nimbora-fuzz-store-XXXXXX";
  char* dir = pattern.data();
  if (mkdtemp(dir) == nullptr || !InitPasswordHashing()) std::abort();
  std::string error;
  std::unique_ptr<Database> db = SqliteDatabase::Open(std::string(dir) + "/nimbora-vs.db", true, &error, false);
  if (!db || !MigrateSchema(*db, &error) || AddAccount(*db, "alice", "alice-pw", 0) != AccountResult::kOk) {
    std::fprintf(stderr, "cannot make the throwaway store: %s\n", error.c_str());
    std::abort();
  }
  g_context.finish_dir = std::string(dir) + "/finish";
  mkdir(g_context.finish_dir.c_str(), 0700);
  g_context.sessions.machine_key = "0123456789ABCDEF0123456789ABCDEF";
  g_context.sessions.time_text = "1262304000";
  g_db = db.release();
  g_stop_fd = eventfd(0, EFD_CLOEXEC);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The whole stream is queued before reading (inputs stay within the
  // socket's buffer: scripts/fuzz caps them at 64 KiB), then the peer closes.
  int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[1]);

  FrameInput input(fds[0]);
  FrameLimits limits;
  limits.frame_timeout_ms = 50;
  limits.first_frame_timeout_ms = 50;
  for (int i = 0; i < kMaxRequests; ++i) {
    std::string request;
    if (ReadFrame(&input, g_stop_fd, limits, &request, i == 0) != FrameStatus::kOk) break;
    std::string reply;
    if (!ServeRequest(*g_db, g_context, request, &reply)) break;
  }
  close(fds[0]);
  return 0;
}
