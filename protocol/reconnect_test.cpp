// A broken connection against a scripted server: a failed exchange ends its
// connection, the next request opens a new one and logs in again, the
// request that failed is not sent twice, and the token refresh renews the
// token of the new login. A session the server no longer knows logs in again
// on its connection, and its refused requests are sent once more.
#include "protocol/reconnect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "protocol/exchange.h"
#include "protocol/login.h"
#include "protocol/peer_session.h"
#include "protocol/requests.h"

namespace {

using namespace comm_web2vs;

std::string TokenRenewed(const std::string& token) {
  ReplyUpdateToken reply;
  reply.set_is_ok(true);
  reply.set_token(token);
  reply.set_expired_time(3600);
  return ReplyFrame(PKG_REPLY_UPDATE_TOKEN, reply);
}

// Reads one request into *seen and writes the frame; false when none came.
bool Answer(PeerConnection& connection, std::vector<Package>* seen, const std::string& frame) {
  Package request;
  if (!connection.ReadRequest(&request)) return false;
  seen->push_back(request);
  return connection.Write(frame);
}

int ListRoot() {
  ReplyListDir reply;
  return req_list_dir(DirIds{0, 0}, &reply);
}

TEST(Reconnect, DelayDoublesFromTheFirstFailureUpToTheBound) {
  const struct {
    int failures;
    int64_t ms;
  } cases[] = {{0, 0}, {1, 100}, {2, 200}, {4, 800}, {5, 1600}, {6, 2000}, {1000, 2000}};
  for (const auto& c : cases) EXPECT_EQ(reconnect_delay(c.failures).count(), c.ms) << c.failures;
}

// The server cuts the connection in the middle of a change: that request
// fails and is not sent again (its caller settles it); the next one logs in
// again on a new connection and carries the new token; the refresh renews
// that token.
TEST(Reconnect, CutConnectionLogsInAgainBeforeTheNextRequest) {
  std::vector<Package> first, second;
  bool cutSeen = false;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) {
        if (!Answer(connection, &first, AuthReply("T-1"))) return;
        Package request;
        if (!connection.ReadRequest(&request)) return;
        first.push_back(request);
        connection.Close();
        cutSeen = true;
      },
      [&](PeerConnection& connection) {
        if (!Answer(connection, &second, AuthReply("T-2"))) return;
        if (!Answer(connection, &second, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR))) return;
        Answer(connection, &second, TokenRenewed("T-3"));
      }});
  // The listener hears of the new connection once its login is done.
  std::vector<std::string> heardWith;
  set_reconnect_listener([&] { heardWith.push_back(session_token()); });
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
  const int cut = req_del_dir(DirIds{7, 0});
  const int after = ListRoot();
  const int64_t period = token_refresh_timer();
  testing::internal::GetCapturedStdout();
  vs_close();
  set_reconnect_listener(nullptr);
  ASSERT_TRUE(peer.WaitDone());

  EXPECT_TRUE(cutSeen);
  EXPECT_EQ(heardWith, std::vector<std::string>{"T-2"}) << "once, with the new login's token";
  EXPECT_EQ(cut, kChangeOutcomeUnknown) << "the change the cut interrupted fails as lost";
  EXPECT_EQ(after, 0);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].type(), PKG_AUTH_REQ);
  EXPECT_EQ(second[0].auth_req().username(), "alice");
  EXPECT_EQ(second[0].auth_req().pwd_hash(), "pw");
  EXPECT_EQ(second[1].type(), PKG_LIST_DIR) << "only the next request, the cut one is not repeated";
  EXPECT_EQ(second[1].list_dir().token(), "T-2");
  EXPECT_EQ(second[2].type(), PKG_UPDATE_TOKEN);
  EXPECT_EQ(second[2].update_token().token(), "T-2");
  EXPECT_EQ(session_token(), "T-3");
  EXPECT_EQ(period, refresh_period_ms(3600));
}

// A read whose connection is cut (or whose reply is spoiled) changed nothing:
// it is asked again, once, on a new connection, and succeeds there. Cut a
// second time, it fails.
TEST(Reconnect, CutReadIsAskedAgainOnceOnTheNewConnection) {
  for (const bool cutTwice : {false, true}) {
    std::vector<Package> seen;
    auto cutAfterReading = [&](PeerConnection& connection) {
      Package request;
      if (connection.ReadRequest(&request)) seen.push_back(request);
      connection.Close();
    };
    std::vector<ScriptedPeer::Script> scripts{
        [&](PeerConnection& connection) {
          if (!Answer(connection, &seen, AuthReply("T-1"))) return;
          cutAfterReading(connection);
        },
        [&](PeerConnection& connection) {
          if (!Answer(connection, &seen, AuthReply("T-2"))) return;
          if (cutTwice) return cutAfterReading(connection);
          Answer(connection, &seen, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR));
        }};
    ScriptedPeer peer(std::move(scripts));
    testing::internal::CaptureStdout();
    ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
    const int listed = ListRoot();
    testing::internal::GetCapturedStdout();
    vs_close();
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(listed == 0, !cutTwice) << cutTwice;
    ASSERT_EQ(seen.size(), 4u) << cutTwice;
    EXPECT_EQ(seen[1].type(), PKG_LIST_DIR);
    EXPECT_EQ(seen[2].type(), PKG_AUTH_REQ);
    EXPECT_EQ(seen[3].type(), PKG_LIST_DIR) << "the same listing, asked again";
    EXPECT_EQ(seen[3].list_dir().token(), "T-2");
  }
}

// The server no longer knows the session (its token expired while the
// process was stopped, or the machine slept past the token's life): the
// refused requests are followed by the token check, one new login on the
// same connection and, with the new token, the refused requests once more.
// When the new login is refused as well, the request fails without more.
TEST(Reconnect, ASessionTheServerNoLongerKnowsLogsInAgainAndSendsTheRefusedRequestsOnceMore) {
  for (const bool loginRefused : {false, true}) {
    SCOPED_TRACE(loginRefused ? "the new login is refused" : "the new login succeeds");
    std::vector<Package> seen;
    ScriptedPeer peer(std::vector<ScriptedPeer::Script>{[&](PeerConnection& connection) {
      if (!Answer(connection, &seen, AuthReply("T-1"))) return;
      if (!Answer(connection, &seen, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR, false))) return;
      if (!Answer(connection, &seen, OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN, false))) return;
      if (loginRefused) {
        if (!Answer(connection, &seen, OkReply<ReplyAuthenReq>(PKG_REPLY_AUTH_REQ, false))) return;
        Answer(connection, &seen, OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN, false));
        return;
      }
      if (!Answer(connection, &seen, AuthReply("T-2"))) return;
      if (!Answer(connection, &seen, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR))) return;
      Answer(connection, &seen, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR));
    }});
    testing::internal::CaptureStdout();
    ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
    const int listed = ListRoot();
    const int next = loginRefused ? -1 : ListRoot();
    testing::internal::GetCapturedStdout();
    vs_close();
    ASSERT_TRUE(peer.WaitDone());
    std::vector<int> types;
    for (const Package& request : seen) types.push_back(request.type());
    if (loginRefused) {
      EXPECT_NE(listed, 0);
      EXPECT_EQ(types, (std::vector<int>{PKG_AUTH_REQ, PKG_LIST_DIR, PKG_CHECK_TOKEN_REQ, PKG_AUTH_REQ,
                                         PKG_CHECK_TOKEN_REQ}));
      continue;
    }
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(next, 0);
    ASSERT_EQ(types, (std::vector<int>{PKG_AUTH_REQ, PKG_LIST_DIR, PKG_CHECK_TOKEN_REQ, PKG_AUTH_REQ, PKG_LIST_DIR,
                                       PKG_LIST_DIR}));
    EXPECT_EQ(seen[4].list_dir().token(), "T-2");
    EXPECT_EQ(seen[5].list_dir().token(), "T-2");
  }
}

// Registrations sent together, two of them refused for the session: one new
// login, and only those two are sent again, together, with the new token.
TEST(Reconnect, RefusedRequestsOfAGroupAreSentAgainTogetherAfterOneNewLogin) {
  std::vector<Package> seen;
  auto registered = [] { return OkReply<ReplyUpdateFile>(PKG_REPLY_UPDATE_FILE); };
  auto refused = [] { return OkReply<ReplyUpdateFile>(PKG_REPLY_UPDATE_FILE, false); };
  auto tokenRefused = [] { return OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN, false); };
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{[&](PeerConnection& connection) {
    for (const std::string& frame :
         {AuthReply("T-1"), registered(), refused(), refused(), tokenRefused(), tokenRefused(), AuthReply("T-2"),
          registered(), registered()}) {
      if (!Answer(connection, &seen, frame)) return;
    }
  }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
  std::vector<int> results;
  req_update_files(FilesNamed({L"a", L"b", L"c"}), &results);
  testing::internal::GetCapturedStdout();
  vs_close();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[6].type(), PKG_AUTH_REQ);
  for (size_t i : {7u, 8u}) {
    EXPECT_EQ(seen[i].type(), PKG_UPDATE_FILE);
    EXPECT_EQ(seen[i].update_file().token(), "T-2");
  }
  EXPECT_EQ(seen[7].update_file().file_name(), "b");
  EXPECT_EQ(seen[8].update_file().file_name(), "c");
}

// A request made with the old token while the connection was down goes out
// with the token of the new login.
TEST(Reconnect, RequestBuiltBeforeTheNewLoginCarriesTheNewToken) {
  std::vector<Package> seen;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) { Answer(connection, &seen, AuthReply("T-old")); },
      [&](PeerConnection& connection) {
        if (!Answer(connection, &seen, AuthReply("T-new"))) return;
        Answer(connection, &seen, OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN));
      }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
  vs_end_connection();  // as a failed exchange leaves it
  const int checked = req_check_token();
  testing::internal::GetCapturedStdout();
  vs_close();
  EXPECT_EQ(checked, kRequestOk);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].check_token_req().token(), "T-new");
}

// An idle connection that the server closed (a restart) is noticed before a
// request is sent on it: the request goes out on a new connection and
// succeeds.
TEST(Reconnect, ConnectionClosedWhileIdleIsReopenedBeforeSending) {
  std::vector<Package> seen;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) { Answer(connection, &seen, AuthReply("T-1")); },
      [&](PeerConnection& connection) {
        if (!Answer(connection, &seen, AuthReply("T-2"))) return;
        Answer(connection, &seen, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR));
      }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
  // The first script has returned and its connection is closed by the peer
  // once the second connection is awaited.
  for (int i = 0; i < 200 && vs_connection_idle_ok(); ++i) usleep(10000);
  const int listed = ListRoot();
  testing::internal::GetCapturedStdout();
  vs_close();
  EXPECT_EQ(listed, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].list_dir().token(), "T-2");
}

// No server to reconnect to for longer than the outage wait: the request
// waits that long and then fails without being sent; the next ones each make
// a single attempt, after the back-off or at once (the drive's choice: a close
// makes a few requests, and each waiting 2 s made a close take half a
// minute); the machine login's token is kept for when the server is back.
TEST(Reconnect, ServerAwayLongerThanTheWaitFailsRequestsWithoutSendingThem) {
  for (bool backOff : {true, false}) {
    set_back_off_past_the_outage_wait(backOff);
    std::vector<Package> seen;
    int port = 0;
    {
      ScriptedPeer peer([&](PeerConnection& connection) { Answer(connection, &seen, AuthReply("T-1")); });
      port = peer.port();
      testing::internal::CaptureStdout();
      ASSERT_EQ(login_password("127.0.0.1", port, "alice", "pw", false), 0);
      testing::internal::GetCapturedStdout();
    }
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const int listed = ListRoot();
    const auto waited = std::chrono::steady_clock::now() - start;
    int again = 0;
    for (int i = 0; i < 3; ++i) again |= ListRoot();
    const auto later = std::chrono::steady_clock::now() - start - waited;
    const std::string output = testing::internal::GetCapturedStdout();
    vs_close();
    EXPECT_NE(listed, 0);
    EXPECT_NE(again, 0);
    EXPECT_GT(waited, kOutageWait - kReconnectMaxDelay) << "the first request waits for the server";
    EXPECT_LT(waited, kOutageWait + kReconnectMaxDelay);
    if (backOff) {
      EXPECT_GT(later, 2 * kReconnectMaxDelay) << "later ones wait out the back-off";
      EXPECT_LE(later, 3 * kReconnectMaxDelay + std::chrono::milliseconds(500)) << "and do not wait again";
    } else {
      EXPECT_LT(later, std::chrono::milliseconds(500)) << "later ones fail at once";
    }
    EXPECT_EQ(session_token(), "T-1") << "no new login, the token stays";
    EXPECT_NE(output.find("PKG_LIST_DIR Send Request Fail!"), std::string::npos) << output;
  }
  set_back_off_past_the_outage_wait(true);
}

// The server goes away and comes back on its port a second later (a
// restart): the request made meanwhile waits for it, logs in again and is
// served, instead of failing.
TEST(Reconnect, ServerBackWithinTheWaitServesTheRequestMadeMeanwhile) {
  std::vector<Package> first, second;
  int port = 0;
  {
    ScriptedPeer peer([&](PeerConnection& connection) { Answer(connection, &first, AuthReply("T-1")); });
    port = peer.port();
    testing::internal::CaptureStdout();
    ASSERT_EQ(login_password("127.0.0.1", port, "alice", "pw", false), 0);
    testing::internal::GetCapturedStdout();
  }
  std::unique_ptr<ScriptedPeer> restarted;
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    restarted = std::make_unique<ScriptedPeer>(std::vector<ScriptedPeer::Script>{[&](PeerConnection& connection) {
                                                 if (!Answer(connection, &second, AuthReply("T-2"))) return;
                                                 Answer(connection, &second,
                                                        OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR));
                                               }},
                                               "127.0.0.1", port);
  });
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const int listed = ListRoot();
  const auto waited = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStdout();
  restart.join();
  ASSERT_EQ(restarted->port(), port) << "the port could not be taken again";
  vs_close();
  ASSERT_TRUE(restarted->WaitDone());
  EXPECT_EQ(listed, 0);
  EXPECT_GT(waited, std::chrono::milliseconds(900));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].type(), PKG_AUTH_REQ);
  EXPECT_EQ(second[1].type(), PKG_LIST_DIR);
  EXPECT_EQ(second[1].list_dir().token(), "T-2");
}

// A server that answers and refuses the new login (the password was changed
// meanwhile) is not waited on: the request fails after that one attempt.
TEST(Reconnect, RefusedLoginIsNotWaitedOn) {
  std::vector<Package> seen;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) {
        if (!Answer(connection, &seen, AuthReply("T-1"))) return;
        connection.Close();
      },
      [&](PeerConnection& connection) {
        if (!Answer(connection, &seen, OkReply<ReplyAuthenReq>(PKG_REPLY_AUTH_REQ, false))) return;
        Answer(connection, &seen, OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN, false));
      }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
  const auto start = std::chrono::steady_clock::now();
  const int listed = ListRoot();
  const auto took = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStdout();
  vs_close();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_NE(listed, 0);
  EXPECT_LT(took, kReconnectFirstDelay * 5) << "the refusal is not tried again";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].type(), PKG_AUTH_REQ);
  EXPECT_EQ(seen[2].type(), PKG_CHECK_TOKEN_REQ);
}

// Two servers of one store: the first is cut in the middle of a request, then
// accepts the new connection and breaks it during the login (as a server
// going down does), or takes it and answers nothing (stopped, or hung on its
// disk). Only the cut request fails: the next one goes out on the second
// server, logged in there, without waiting (a silent server is given a
// second to answer, not the login's long wait).
TEST(Reconnect, ServerFailingTheNewConnectionPassesTheRequestToTheNext) {
  struct Case {
    const char* name;
    bool silent;  // takes the new connection and answers nothing
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{"breaks the login", false, reconnect_delay(1)},
                        {"answers nothing", true, std::chrono::milliseconds(3000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Package> first, second;
    ScriptedPeer failing(std::vector<ScriptedPeer::Script>{
        [&](PeerConnection& connection) {
          if (!Answer(connection, &first, AuthReply("T-1"))) return;
          Package request;
          if (connection.ReadRequest(&request)) first.push_back(request);
        },
        [&](PeerConnection& connection) {
          if (c.silent) return connection.HoldOpen();
          Package request;
          if (connection.ReadRequest(&request)) first.push_back(request);
          connection.Close();
        }});
    ScriptedPeer other(std::vector<ScriptedPeer::Script>{[&](PeerConnection& connection) {
                         if (!Answer(connection, &second, AuthReply("T-2"))) return;
                         Answer(connection, &second, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR));
                       }},
                       "127.0.0.2", failing.port());
    ASSERT_TRUE(other.port() == failing.port()) << "127.0.0.2 is not usable here";
    testing::internal::CaptureStdout();
    ASSERT_EQ(login_password("127.0.0.1,127.0.0.2", failing.port(), "alice", "pw", false), 0);
    const int cut = req_del_dir(DirIds{7, 0});  // a change: not sent again
    const auto start = std::chrono::steady_clock::now();
    const int after = ListRoot();
    const auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    vs_close();
    EXPECT_NE(cut, 0);
    EXPECT_EQ(after, 0) << "the request waits for no second attempt";
    EXPECT_LT(took, c.limit) << "nor for the back-off, nor for a silent server's login";
    ASSERT_TRUE(other.WaitDone());
    ASSERT_EQ(first.size(), c.silent ? 2u : 3u);
    if (!c.silent) {
      EXPECT_EQ(first[2].type(), PKG_AUTH_REQ) << "the broken connection carried only the login";
    }
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].type(), PKG_AUTH_REQ);
    EXPECT_EQ(second[1].type(), PKG_LIST_DIR);
    EXPECT_EQ(second[1].list_dir().token(), "T-2");
  }
}

// A request made by one thread while another thread's new login is under way
// (the login clears the token until its reply) goes out with the token of
// that login.
TEST(Reconnect, RequestMadeDuringAnotherThreadsLoginCarriesItsToken) {
  std::vector<Package> seen;
  std::atomic<bool> loginSeen{false};
  std::atomic<bool> answerLogin{false};
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) {
        if (!Answer(connection, &seen, AuthReply("T-1"))) return;
        Package request;
        if (connection.ReadRequest(&request)) seen.push_back(request);
        connection.Close();
      },
      [&](PeerConnection& connection) {
        Package login;
        if (!connection.ReadRequest(&login)) return;
        seen.push_back(login);
        loginSeen = true;
        for (int i = 0; i < 500 && !answerLogin.load(); ++i) usleep(10000);
        if (!connection.Write(AuthReply("T-2"))) return;
        for (int i = 0; i < 2; ++i) {
          if (!Answer(connection, &seen, OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR))) return;
        }
      }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(login_password("127.0.0.1", peer.port(), "alice", "pw", false), 0);
  const int cut = req_del_dir(DirIds{7, 0});  // a change: not sent again
  int first = -1, second = -1;
  std::thread reconnecting([&] { first = ListRoot(); });
  for (int i = 0; i < 500 && !loginSeen.load(); ++i) usleep(10000);
  std::thread during([&] { second = ListRoot(); });
  usleep(100000);  // the second request is made and waits for the connection
  answerLogin = true;
  reconnecting.join();
  during.join();
  testing::internal::GetCapturedStdout();
  vs_close();
  ASSERT_TRUE(peer.WaitDone());

  EXPECT_NE(cut, 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0) << "the request made during the login was refused";
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].type(), PKG_AUTH_REQ);
  EXPECT_EQ(seen[3].list_dir().token(), "T-2");
  EXPECT_EQ(seen[4].list_dir().token(), "T-2");
}

}  // namespace
