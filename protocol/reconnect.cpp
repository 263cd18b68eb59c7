#include "protocol/reconnect.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "mybase/debuglog.h"
#include "protocol/commweb2vs.pb.h"
#include "protocol/transport.h"

namespace {

// Kept under the request lock, like the connection itself. The reopener and
// the back-off belong to the session of one vs_connect.
struct ReconnectState {
  uint64_t session = 0;  // vs_connect_count() of the session they belong to
  SessionReopener reopener;
  bool reopening = false;  // the reopener runs: its own requests use the new connection as it is
  int failedAttempts = 0;
  std::chrono::steady_clock::time_point nextAttempt{};
  // The last failed attempt waited for a server that took the connection
  // and did not answer (kSlowAttempt or longer).
  bool lastAttemptSlow = false;
  // When the first of the failed attempts in a row failed.
  std::optional<std::chrono::steady_clock::time_point> outageSince;
};

ReconnectState& State() {
  static ReconnectState state;
  return state;
}

// The process's listener; it outlives sessions.
ReconnectListener& Listener() {
  static ReconnectListener listener;
  return listener;
}

// The process's choice of set_back_off_past_the_outage_wait.
std::atomic<bool>& BackOffPastTheWait() {
  static std::atomic<bool> wait{true};
  return wait;
}

// Forgets what an earlier session left.
void l_FollowSession(ReconnectState* state) {
  if (state->session == vs_connect_count()) return;
  state->session = vs_connect_count();
  state->reopener = nullptr;
  state->failedAttempts = 0;
  state->nextAttempt = {};
  state->lastAttemptSlow = false;
  state->outageSince.reset();
}

// What one attempt to open a connection and log in on it came to.
enum class Attempt { kOpened, kSessionClosed, kNoServer, kLoginRefused };

// Whether the server on the new connection answers at all, within a second:
// a token check without a token, which a live server refuses at once. The
// login that follows may wait longer for its reply (a server holds it back
// after failed logins), but a server that takes connections and answers
// nothing (stopped, or hung on its disk) would make every attempt wait that
// long.
bool l_ServerAnswers() {
  comm_web2vs::Package ping;
  ping.set_type(comm_web2vs::PKG_CHECK_TOKEN_REQ);
  ping.mutable_check_token_req()->set_token(std::string());
  std::string reply;
  return vs_exchange(ping.SerializeAsString(), &reply, kExchangeSend | kExchangeReceive | kExchangeBrief);
}

// One attempt: vs_reconnect, then the reopener. A server that accepts the
// connection and answers nothing, or breaks the connection during the login
// (it is going down), costs no request: each other address is tried at once.
Attempt l_OpenAndLogIn(ReconnectState* state) {
  const int connected = vs_reconnect();
  if (connected == -2) return Attempt::kSessionClosed;
  if (connected != 0) return Attempt::kNoServer;
  for (size_t tried = 1; state->reopener && !l_ServerAnswers(); ++tried) {
    vs_end_connection();
    if (tried >= vs_address_count()) return Attempt::kNoServer;
    DebugLogA("vs_ensure_connection", __LINE__, "The server took the new connection but does not answer, trying the next\n");
    if (vs_reconnect_elsewhere() != 0) return Attempt::kNoServer;
  }
  for (size_t tried = 1; state->reopener; ++tried) {
    state->reopening = true;
    const bool open = state->reopener() && vs_connected();
    state->reopening = false;
    if (open) return Attempt::kOpened;
    const bool broken = !vs_connected();
    vs_end_connection();
    if (!broken) return Attempt::kLoginRefused;
    if (tried >= vs_address_count()) return Attempt::kNoServer;
    DebugLogA("vs_ensure_connection", __LINE__,
              "The server broke the new connection during the login, trying the next\n");
    if (vs_reconnect_elsewhere() != 0) return Attempt::kNoServer;
  }
  return Attempt::kOpened;
}

}  // namespace

void set_reconnect_listener(ReconnectListener listener) { Listener() = std::move(listener); }

void set_back_off_past_the_outage_wait(bool wait) { BackOffPastTheWait() = wait; }

void set_session_reopener(SessionReopener reopener) {
  ReconnectState& state = State();
  l_FollowSession(&state);
  state.reopener = std::move(reopener);
}

bool vs_log_in_again() {
  ReconnectState& state = State();
  // A refusal met by the login itself is not answered with another login.
  if (state.reopening) return false;
  l_FollowSession(&state);
  if (!state.reopener || !vs_connected()) return false;
  state.reopening = true;
  const bool logged_in = state.reopener() && vs_connected();
  state.reopening = false;
  DebugLogA("vs_log_in_again", __LINE__, "The server no longer knew the session: %s\n",
            logged_in ? "logged in again" : "the new login failed");
  return logged_in;
}

std::chrono::milliseconds reconnect_delay(int failedAttempts) {
  if (failedAttempts <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = kReconnectFirstDelay;
  for (int i = 1; i < failedAttempts && delay < kReconnectMaxDelay; ++i) delay *= 2;
  return std::min(delay, kReconnectMaxDelay);
}

bool vs_ensure_connection() {
  ReconnectState& state = State();
  if (state.reopening) return vs_connected();
  l_FollowSession(&state);
  if (vs_connected()) {
    if (vs_connection_idle_ok()) return true;
    DebugLogA("vs_ensure_connection", __LINE__, "Connection closed by the server or out of step, ended\n");
    vs_end_connection();
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool pastTheWait = state.outageSince && state.nextAttempt - *state.outageSince > kOutageWait;
    const bool failAtOnce = pastTheWait && !BackOffPastTheWait();
    // A server that took the last attempt's connection and answered nothing
    // would hold this request as long again: until the pause after it ends,
    // requests fail without an attempt.
    if (now < state.nextAttempt && failAtOnce && state.lastAttemptSlow) return false;
    if (now < state.nextAttempt && !failAtOnce) std::this_thread::sleep_for(state.nextAttempt - now);

    const auto attemptStart = std::chrono::steady_clock::now();
    const Attempt attempt = l_OpenAndLogIn(&state);
    if (attempt == Attempt::kSessionClosed) return false;
    if (attempt == Attempt::kOpened) {
      DebugLogA("vs_ensure_connection", __LINE__,
                "Connection reopened and logged in again after %d failed attempts\n", state.failedAttempts);
      state.failedAttempts = 0;
      state.nextAttempt = {};
      state.lastAttemptSlow = false;
      state.outageSince.reset();
      if (Listener()) Listener()();
      return true;
    }
    const auto failedAt = std::chrono::steady_clock::now();
    if (!state.outageSince) state.outageSince = failedAt;
    ++state.failedAttempts;
    state.lastAttemptSlow = failedAt - attemptStart >= kSlowAttempt;
    std::chrono::milliseconds delay = reconnect_delay(state.failedAttempts);
    if (state.lastAttemptSlow) delay = std::max<std::chrono::milliseconds>(delay, kUnansweringServerPause);
    state.nextAttempt = failedAt + delay;
    const bool waitOn = attempt == Attempt::kNoServer && failedAt + delay - *state.outageSince <= kOutageWait;
    DebugLogA("vs_ensure_connection", __LINE__, "Reopening the connection failed (attempt %d%s), %s in %lld ms\n",
              state.failedAttempts, attempt == Attempt::kLoginRefused ? ", login refused" : "",
              waitOn ? "trying again" : "next attempt", static_cast<long long>(delay.count()));
    if (!waitOn) return false;
  }
}
