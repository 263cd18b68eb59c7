// Requests per second and latency (median, 99th percentile) of the version
// server for ListDir and UpdateFile with 1 and 8 concurrent clients, beside
// the round-trip rate of a trivial echo over the same framing on loopback,
// measured in the same run. The echo is the floor: framing, two socket hops
// and thread wake-ups, with no parsing or database work.
//
// Usage: vserver_bench [requests per client, default 2000] [sqlite|postgres]
// "postgres" keeps the store in a throwaway PostgreSQL cluster (fsync off, as
// the server's default SQLite commits reach the log file but not the disk).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "protocol/framing.h"
#include "tests/support/content_file.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/frame_client.h"
#include "tests/support/vserver_process.h"
#include "vserver/frame_reader.h"

using namespace nimbora_test;
using Clock = std::chrono::steady_clock;
namespace cw = comm_web2vs;

namespace {

// An echo server over the framing: each frame's payload comes straight back.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 64);
    socklen_t size = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          std::string payload;
          FrameInput input(fd);
          while (ReadFrame(&input, -1, FrameLimits(), &payload) == FrameStatus::kOk) {
            if (!WriteAll(fd, -1, build_frame(payload))) break;
          }
          close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_;
  std::thread thread_;
};

struct Result {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  int failures = 0;
};

// Runs clients threads, each doing requests round trips made by make_request
// (given client index and round), and checks each reply with accept_reply.
Result Measure(uint16_t port, int clients, int requests, bool login,
               const std::function<cw::Package(int, int, const std::string&)>& make_request,
               const std::function<bool(const std::string&)>& accept_reply) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      FrameClient client;
      std::string token;
      bool ok = client.Connect(port) && (!login || Login(client, "bench", "bench-pw", &token));
      std::vector<std::string> payloads;
      for (int r = 0; r < requests; ++r) payloads.push_back(make_request(c, r, token).SerializeAsString());
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!ok) {
        failures += requests;
        return;
      }
      latencies[c].reserve(requests);
      std::string reply;
      for (int r = 0; r < requests; ++r) {
        auto start = Clock::now();
        if (!client.SendPayload(payloads[r]) || !client.ReceivePayload(&reply) || !accept_reply(reply)) {
          ++failures;
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  Result result;
  result.failures = failures.load();
  if (all.empty()) return result;
  std::sort(all.begin(), all.end());
  result.per_second = static_cast<double>(all.size()) / seconds;
  result.median_us = all[all.size() / 2];
  result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

void Print(const char* what, int clients, const Result& result, const Result& echo) {
  std::printf("%-12s %2d client(s): %9.0f req/s  median %8.1f us  p99 %8.1f us  | echo %9.0f req/s  "
              "median %6.1f us  p99 %6.1f us  | %5.1f%% of echo rate%s\n",
              what, clients, result.per_second, result.median_us, result.p99_us, echo.per_second, echo.median_us,
              echo.p99_us, 100.0 * result.per_second / echo.per_second,
              result.failures ? "  (FAILURES)" : "");
}

cw::Package CreateDir(const std::string& token, int64_t parent, const std::string& name) {
  cw::Package p;
  p.set_type(cw::PKG_CREATE_DIRECTORY);
  p.mutable_create_directory()->set_token(token);
  p.mutable_create_directory()->set_dir_name(name);
  p.mutable_create_directory()->set_parent_dirid(parent);
  return p;
}

cw::Package ListDir(const std::string& token, int64_t dir) {
  cw::Package p;
  p.set_type(cw::PKG_LIST_DIR);
  p.mutable_list_dir()->set_token(token);
  p.mutable_list_dir()->set_grp_id(0);
  p.mutable_list_dir()->set_dir_id(dir);
  return p;
}

cw::Package UpdateFile(const std::string& token, int64_t dir, const std::string& name, int64_t size,
                       const std::string& digest) {
  cw::Package p;
  p.set_type(cw::PKG_UPDATE_FILE);
  auto* r = p.mutable_update_file();
  r->set_token(token);
  r->set_pdirid(dir);
  r->set_file_name(name);
  r->set_size(size);
  r->set_hash(digest);
  r->set_group_id(0);
  return p;
}

bool IsOkReply(const std::string& payload) {
  cw::Package reply;
  if (!reply.ParseFromString(payload)) return false;
  return reply.ShortDebugString().find("is_ok: true") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (requests <= 0) requests = 2000;
  const bool postgres = argc > 2 && std::string(argv[2]) == "postgres";
  VServerProcess server;
  std::string error;
  PostgresCluster cluster;
  if (postgres) {
    std::string url;
    if (!cluster.Start(&error) || (url = cluster.CreateDatabase(&error)).empty()) {
      std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
      return 1;
    }
    server.SetExtraArgs({"--database", url});
    if (server.RunAdmin({"user", "add", "bench", "--database", url}, "bench-pw\n") != 0) return 1;
  }
  if ((!postgres && !server.AddAccount("bench", "bench-pw")) || !server.Start(&error)) {
    std::fprintf(stderr, "cannot start the server: %s\n", error.c_str());
    return 1;
  }
  EchoServer echo;

  // A directory with 20 files and 5 subdirectories to list, and one
  // directory per client for its registrations.
  FrameClient setup;
  std::string token;
  if (!setup.Connect(server.port()) || !Login(setup, "bench", "bench-pw", &token)) return 1;
  const std::string content = "benchmark content";
  const std::string digest = PlaceContent(server.finish_dir(), content);
  const int64_t size = static_cast<int64_t>(content.size());
  cw::Package reply;
  auto create = [&](int64_t parent, const std::string& name) {
    setup.Exchange(CreateDir(token, parent, name), &reply);
    return reply.reply_create_directory().dir().dirid();
  };
  int64_t listed = create(0, "listed");
  for (int i = 0; i < 5; ++i) create(listed, "sub" + std::to_string(i));
  for (int i = 0; i < 20; ++i) setup.Exchange(UpdateFile(token, listed, "file" + std::to_string(i), size, digest), &reply);
  std::vector<int64_t> client_dirs;
  for (int c = 0; c < 8; ++c) client_dirs.push_back(create(0, "client" + std::to_string(c)));

  auto echo_of = [](const cw::Package& request) {
    return [payload = request.SerializeAsString()](const std::string& got) { return got == payload; };
  };
  std::printf("vserver_bench (%s store): %d requests per client; ListDir of 5 directories and 20 files;\n"
              "UpdateFile of a new version each time (the server's default commits: to the log file, no disk\n"
              "sync).\n"
              "Echo: same request payload sent back.\n",
              postgres ? "PostgreSQL" : "SQLite", requests);
  for (int clients : {1, 8}) {
    cw::Package list_request = ListDir(token, listed);
    Result echo_result = Measure(echo.port(), clients, requests, false,
                                 [&](int, int, const std::string&) { return list_request; }, echo_of(list_request));
    Result list = Measure(server.port(), clients, requests, true,
                          [&](int, int, const std::string& t) { return ListDir(t, listed); }, IsOkReply);
    Print("ListDir", clients, list, echo_result);
    int updates = std::max(1, requests / 4);
    Result update = Measure(
        server.port(), clients, updates, true,
        [&](int c, int r, const std::string& t) {
          return UpdateFile(t, client_dirs[c], "f" + std::to_string(r % 50), size, digest);
        },
        IsOkReply);
    Print("UpdateFile", clients, update, echo_result);
  }
  return 0;
}
