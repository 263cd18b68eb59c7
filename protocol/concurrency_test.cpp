// Requests from several threads while the refresh thread renews the token as
// fast as it can: every frame the server sees must be whole (no two requests
// interleaved on the stream) and every token it sees must be one that was
// issued, never a mix of two. Meant to run in the sanitized build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/login.h"
#include "protocol/requests.h"
#include "protocol/scripted_peer.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"

namespace {

using namespace comm_web2vs;

constexpr int kWorkers = 4;
constexpr int kRequestsPerWorker = 150;
constexpr int kRenewals = 200;

// Long tokens, so that a torn copy could not pass for an issued one.
std::string IssuedToken(int n) { return "token-" + std::to_string(n) + "-" + std::string(300, char('a' + n % 26)); }

struct ServerLog {
  std::mutex lock;
  std::set<std::string> issued;
  int list_requests = 0;
  int renewals = 0;
  int bad_tokens = 0;
  int other = 0;
};

ScriptedPeer::Script Responder(ServerLog* log) {
  return [log](PeerConnection& connection) {
    Package request;
    // Ends when the client closes the connection (or a frame is malformed,
    // which the counts below then reveal).
    while (connection.ReadRequest(&request, std::chrono::seconds(10))) {
      std::lock_guard<std::mutex> guard(log->lock);
      if (request.type() == PKG_LIST_DIR) {
        ++log->list_requests;
        if (!log->issued.count(request.list_dir().token())) ++log->bad_tokens;
        ReplyListDir reply;
        reply.set_is_ok(true);
        connection.Write(ReplyFrame(PKG_REPLY_LIST_DIR, reply));
      } else if (request.type() == PKG_UPDATE_TOKEN) {
        if (!log->issued.count(request.update_token().token())) ++log->bad_tokens;
        ++log->renewals;
        const std::string token = IssuedToken(log->renewals);
        log->issued.insert(token);
        ReplyUpdateToken reply;
        reply.set_is_ok(true);
        reply.set_token(token);
        reply.set_expired_time(3600);
        connection.Write(ReplyFrame(PKG_REPLY_UPDATE_TOKEN, reply));
      } else {
        ++log->other;
      }
    }
  };
}

TEST(Concurrency, RequestsAndRenewalsNeverInterleave) {
  ServerLog log;
  log.issued.insert(IssuedToken(0));
  set_session_token(IssuedToken(0));
  ScriptedPeer peer(Responder(&log));
  testing::internal::CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);

  // A failure stops everyone: with the stream out of step every further
  // exchange would only wait out its time-outs.
  std::atomic<int> failures{0};
  std::atomic<int> waits{0};
  set_refresh_wait([&waits, &failures](std::chrono::milliseconds) {
    return failures.load() == 0 && waits.fetch_add(1) < kRenewals;
  });
  std::thread refresher(token_refresh_thread, 3600);

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&failures] {
      for (int i = 0; i < kRequestsPerWorker && failures.load() == 0; ++i) {
        ReplyListDir reply;
        if (req_list_dir(DirIds{0, 0}, &reply) != 0) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  refresher.join();
  set_refresh_wait(nullptr);
  vs_close();
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(peer.WaitDone(std::chrono::seconds(15)));

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(output, "Socket Connection Success!\n");
  std::lock_guard<std::mutex> guard(log.lock);
  EXPECT_EQ(log.list_requests, kWorkers * kRequestsPerWorker);
  EXPECT_EQ(log.renewals, kRenewals);
  EXPECT_EQ(log.bad_tokens, 0);
  EXPECT_EQ(log.other, 0);
  EXPECT_EQ(session_token(), IssuedToken(kRenewals));
}

}  // namespace
