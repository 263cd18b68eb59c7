// Requests per second and latency (median, 99th percentile) of the version
// server for ListDir and UpdateFile with 1 and 8 concurrent clients, beside
// the round-trip rate of a trivial echo over the same framing on loopback,
// measured in the same run. The echo is the floor: framing, two socket hops
// and thread wake-ups, with no parsing or database work. Beside it, the
// round trip of a prepared SELECT 1 to the PostgreSQL cluster: the floor of
// each statement the server sends there. Each store is
// measured: SQLite, PostgreSQL behind one server, and PostgreSQL behind two
// servers on one database with the clients split over both. PostgreSQL is a
// throwaway cluster of the installed package, with fsync on and commits that
// do not wait for their log on disk, as the SQLite store commits.
//
// The scale run fills one account with many files (registered through the
// server, in groups of requests sent together on several connections) and
// times a ListDir of a 10,000-entry directory and a registration against the
// same on a store holding only that directory, for each store.
//
// Usage: vserver_bench [requests per client, default 2000] [store...]
//        (stores: sqlite, postgresql, "postgresql x2"; default all three)
//        vserver_bench --scale [files, default 1000000]
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/framing.h"
#include "tests/support/content_file.h"
#include "tests/support/frame_client.h"
#include "tests/support/postgres_cluster.h"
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

// The rate, median and 99th percentile of round trips that succeeded (in
// microseconds) over seconds; nothing when none did.
void Summarize(std::vector<double> latencies, double seconds, Result* result) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  result->per_second = static_cast<double>(latencies.size()) / seconds;
  result->median_us = latencies[latencies.size() / 2];
  result->p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

// Runs clients threads, each doing requests round trips made by make_request
// (given client index and round), and checks each reply with accept_reply.
// Client c talks to ports[c % ports.size()].
Result Measure(const std::vector<uint16_t>& ports, int clients, int requests, bool login,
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
      bool ok = client.Connect(ports[c % ports.size()]) && (!login || Login(client, "bench", "bench-pw", &token));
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
  Summarize(std::move(all), seconds, &result);
  return result;
}

// The floor of every PostgreSQL statement: round trips of a prepared
// SELECT 1 on one connection to the cluster, timed like the requests.
Result MeasureDatabaseRoundTrip(const std::string& url, int count) {
  Result result;
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* prepared = PQprepare(conn, "one", "SELECT 1", 0, nullptr);
  const bool ready = PQstatus(conn) == CONNECTION_OK && PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  std::vector<double> all;
  auto start = Clock::now();
  for (int i = 0; ready && i < count; ++i) {
    auto sent = Clock::now();
    PGresult* row = PQexecPrepared(conn, "one", 0, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(row) == PGRES_TUPLES_OK) {
      all.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    } else {
      ++result.failures;
    }
    PQclear(row);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  PQfinish(conn);
  if (!ready) result.failures = count;
  Summarize(std::move(all), seconds, &result);
  return result;
}

void PrintHeader() {
  std::printf("%-16s %7s %-10s %10s %11s %11s %10s\n", "store", "clients", "request", "req/s", "median us", "p99 us",
              "of echo");
}

void PrintRow(const std::string& store, int clients, const char* what, const Result& result, const Result& echo) {
  std::printf("%-16s %7d %-10s %10.0f %11.1f %11.1f %9.1f%%%s\n", store.c_str(), clients, what, result.per_second,
              result.median_us, result.p99_us, 100.0 * result.per_second / echo.per_second,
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

// The reply parses, as a client parses it, and its reply member says is_ok.
bool IsOkReply(const std::string& payload) {
  cw::Package reply;
  if (!reply.ParseFromString(payload)) return false;
  switch (reply.type()) {
    case cw::PKG_REPLY_LIST_DIR: return reply.reply_list_dir().is_ok();
    case cw::PKG_REPLY_UPDATE_FILE: return reply.reply_update_file().is_ok();
    case cw::PKG_REPLY_CREATE_DIRECTORY: return reply.reply_create_directory().is_ok();
    default: return false;
  }
}

// One store under test: its servers (one or two on one database) sharing a
// finish directory, with account "bench".
struct Store {
  std::string name;
  std::vector<std::unique_ptr<VServerProcess>> servers;
  std::vector<uint16_t> ports;
};

// Starts server_count servers on database_url (empty: SQLite in the first
// server's data directory). False with *error.
bool StartStore(const std::string& database_url, int server_count, Store* store, std::string* error) {
  for (int i = 0; i < server_count; ++i) {
    auto server = std::make_unique<VServerProcess>();
    server->SetDatabase(database_url);
    if (i > 0) server->SetFinishDir(store->servers[0]->finish_dir());
    if (i == 0 && !server->AddAccount("bench", "bench-pw")) {
      *error = "cannot add the account: " + server->Log();
      return false;
    }
    if (!server->Start(error)) return false;
    store->ports.push_back(server->port());
    store->servers.push_back(std::move(server));
  }
  return true;
}

// A logged-in setup connection to the store's first server.
struct Session {
  FrameClient client;
  std::string token;
  std::string digest;
  int64_t size = 0;

  bool Open(Store& store) {
    const std::string content = "benchmark content";
    digest = PlaceContent(store.servers[0]->finish_dir(), content);
    size = static_cast<int64_t>(content.size());
    return client.Connect(store.ports[0]) && Login(client, "bench", "bench-pw", &token);
  }
  int64_t MakeDir(int64_t parent, const std::string& name) {
    cw::Package reply;
    if (!client.Exchange(CreateDir(token, parent, name), &reply)) return -1;
    return reply.reply_create_directory().is_ok() ? reply.reply_create_directory().dir().dirid() : -1;
  }
};

void RunThroughput(int requests, const std::vector<std::pair<std::string, int>>& stores, PostgresCluster* cluster,
                   const std::string& cluster_error) {
  EchoServer echo;
  std::printf("vserver_bench: %d requests per client; ListDir of 5 directories and 20 files; UpdateFile of a\n"
              "new version each time. Echo: same request payload sent back. Two servers: clients split over both.\n\n",
              requests);
  Result echo_results[2];
  int client_counts[2] = {1, 8};
  cw::Package probe = ListDir("0123456789abcdef0123456789abcdef", 1);
  for (int i = 0; i < 2; ++i) {
    echo_results[i] = Measure(
        {echo.port()}, client_counts[i], requests, false, [&](int, int, const std::string&) { return probe; },
        [payload = probe.SerializeAsString()](const std::string& got) { return got == payload; });
  }
  PrintHeader();
  for (int i = 0; i < 2; ++i) PrintRow("echo", client_counts[i], "echo", echo_results[i], echo_results[i]);
  if (cluster) {
    std::string error;
    std::string url = cluster->CreateDatabase(&error);
    if (!url.empty()) PrintRow("postgresql", 1, "SELECT 1", MeasureDatabaseRoundTrip(url, requests), echo_results[0]);
  }

  for (const auto& [name, server_count] : stores) {
    std::string url;
    std::string error;
    if (name != "sqlite") {
      if (!cluster) {
        std::printf("%-16s skipped: %s\n", name.c_str(), cluster_error.c_str());
        continue;
      }
      url = cluster->CreateDatabase(&error);
    }
    Store store;
    Session setup;
    if ((name != "sqlite" && url.empty()) || !StartStore(url, server_count, &store, &error) || !setup.Open(store)) {
      std::printf("%-16s cannot start: %s\n", name.c_str(), error.c_str());
      continue;
    }
    // A directory with 20 files and 5 subdirectories to list, and one
    // directory per client for its registrations.
    int64_t listed = setup.MakeDir(0, "listed");
    for (int i = 0; i < 5; ++i) setup.MakeDir(listed, "sub" + std::to_string(i));
    cw::Package reply;
    for (int i = 0; i < 20; ++i) {
      setup.client.Exchange(UpdateFile(setup.token, listed, "file" + std::to_string(i), setup.size, setup.digest),
                            &reply);
    }
    std::vector<int64_t> client_dirs;
    for (int c = 0; c < 8; ++c) client_dirs.push_back(setup.MakeDir(0, "client" + std::to_string(c)));
    for (int i = 0; i < 2; ++i) {
      int clients = client_counts[i];
      Result list = Measure(store.ports, clients, requests, true,
                            [&](int, int, const std::string& t) { return ListDir(t, listed); }, IsOkReply);
      PrintRow(name, clients, "ListDir", list, echo_results[i]);
      int updates = std::max(1, requests / 4);
      Result update = Measure(
          store.ports, clients, updates, true,
          [&](int c, int r, const std::string& t) {
            return UpdateFile(t, client_dirs[c], "f" + std::to_string(r % 50), setup.size, setup.digest);
          },
          IsOkReply);
      PrintRow(name, clients, "UpdateFile", update, echo_results[i]);
    }
  }
}

// Registers count new files named prefix + i in dir through `connections`
// connections, each sending its requests in groups of kGroup before reading
// the replies. Returns the number that failed.
int RegisterMany(uint16_t port, int64_t dir, const std::string& prefix, int count, const std::string& digest,
                 int64_t size) {
  constexpr int kConnections = 4;
  constexpr int kGroup = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      FrameClient client;
      std::string token;
      if (!client.Connect(port) || !Login(client, "bench", "bench-pw", &token)) {
        failures += count / kConnections;
        return;
      }
      for (int first = c; first < count; first += kConnections * kGroup) {
        std::string group;
        int sent = 0;
        for (int i = first; i < count && sent < kGroup; i += kConnections, ++sent) {
          group += build_frame(UpdateFile(token, dir, prefix + std::to_string(i), size, digest).SerializeAsString());
        }
        if (!client.SendRaw(group)) {
          failures += sent;
          return;
        }
        std::string payload;
        for (int i = 0; i < sent; ++i) {
          if (!client.ReceivePayload(&payload, 60000)) {
            failures += sent - i;
            return;
          }
          if (!IsOkReply(payload)) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return failures.load();
}

struct ScaleTimes {
  Result list;      // ListDir of the 10,000-entry directory
  Result register_;  // UpdateFile of a new file
};

ScaleTimes TimeListAndRegister(Store& store, int64_t big, int64_t small, const std::string& digest, int64_t size,
                               const std::string& round) {
  ScaleTimes times;
  times.list = Measure(store.ports, 1, 20, true, [&](int, int, const std::string& t) { return ListDir(t, big); },
                       IsOkReply);
  times.register_ = Measure(
      store.ports, 1, 200, true,
      [&](int, int r, const std::string& t) { return UpdateFile(t, small, round + std::to_string(r), size, digest); },
      IsOkReply);
  return times;
}

void RunScale(int files, PostgresCluster* cluster, const std::string& cluster_error) {
  constexpr int kPerDir = 10000;
  std::printf("vserver_bench --scale: %d files in one account, %d per directory, registered through the server\n"
              "in groups of requests; ListDir of a %d-entry directory and registrations of new files, timed on a\n"
              "store holding only that directory and again on the full store.\n\n",
              files, kPerDir, kPerDir);
  for (const std::string name : {"sqlite", "postgresql"}) {
    std::string url;
    std::string error;
    if (name == "postgresql") {
      if (!cluster) {
        std::printf("%s skipped: %s\n", name.c_str(), cluster_error.c_str());
        continue;
      }
      url = cluster->CreateDatabase(&error);
    }
    Store store;
    Session setup;
    if ((name == "postgresql" && url.empty()) || !StartStore(url, 1, &store, &error) || !setup.Open(store)) {
      std::printf("%s cannot start: %s\n", name.c_str(), error.c_str());
      continue;
    }
    int64_t big = setup.MakeDir(0, "big");
    int64_t small = setup.MakeDir(0, "small");
    int failed = RegisterMany(store.ports[0], big, "entry", kPerDir, setup.digest, setup.size);
    ScaleTimes empty = TimeListAndRegister(store, big, small, setup.digest, setup.size, "before");

    auto start = Clock::now();
    int registered = kPerDir;
    for (int d = 1; registered < files; ++d) {
      int64_t dir = setup.MakeDir(0, "dir" + std::to_string(d));
      int count = std::min(kPerDir, files - registered);
      failed += RegisterMany(store.ports[0], dir, "f", count, setup.digest, setup.size);
      registered += count;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ScaleTimes full = TimeListAndRegister(store, big, small, setup.digest, setup.size, "after");

    std::printf("%s: %d files registered, %.0f registrations/s while filling%s\n", name.c_str(), registered,
                (registered - kPerDir) / seconds, failed ? " (FAILURES)" : "");
    std::printf("  %-28s %12s %12s %12s %12s %8s\n", "", "empty med us", "empty p99 us", "full med us", "full p99 us",
                "ratio");
    auto row = [](const char* what, const Result& before, const Result& after) {
      std::printf("  %-28s %12.1f %12.1f %12.1f %12.1f %7.2fx%s\n", what, before.median_us, before.p99_us,
                  after.median_us, after.p99_us, after.median_us / before.median_us,
                  before.failures + after.failures ? "  (FAILURES)" : "");
    };
    row("ListDir of 10,000 entries", empty.list, full.list);
    row("registration of a new file", empty.register_, full.register_);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool scale = argc > 1 && std::strcmp(argv[1], "--scale") == 0;
  int count = argc > (scale ? 2 : 1) ? std::atoi(argv[scale ? 2 : 1]) : 0;
  std::vector<std::pair<std::string, int>> stores = {{"sqlite", 1}, {"postgresql", 1}, {"postgresql x2", 2}};
  if (!scale && argc > 2) {
    std::vector<std::string> wanted(argv + 2, argv + argc);
    std::erase_if(stores, [&](const auto& store) {
      return std::find(wanted.begin(), wanted.end(), store.first) == wanted.end();
    });
  }
  bool need_cluster = scale || std::any_of(stores.begin(), stores.end(), [](const auto& s) { return s.first != "sqlite"; });
  PostgresClusterOptions options;
  options.fsync = true;
  options.synchronous_commit = false;
  options.max_connections = 200;
  PostgresCluster cluster(options);
  std::string cluster_error = "not wanted";
  bool have_cluster = need_cluster && cluster.Start(&cluster_error);
  if (scale) {
    RunScale(count > 0 ? count : 1000000, have_cluster ? &cluster : nullptr, cluster_error);
  } else {
    RunThroughput(count > 0 ? count : 2000, stores, have_cluster ? &cluster : nullptr, cluster_error);
  }
  return 0;
}
