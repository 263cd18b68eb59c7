#include "protocol/reconnect.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "mybase/debuglog.h"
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
};

ReconnectState& State() {
  static ReconnectState state;
  return state;
}

// Forgets what an earlier session left.
void l_FollowSession(ReconnectState* state) {
  if (state->session == vs_connect_count()) return;
  state->session = vs_connect_count();
  state->reopener = nullptr;
  state->failedAttempts = 0;
  state->nextAttempt = {};
}

}  // namespace

void set_session_reopener(SessionReopener reopener) {
  ReconnectState& state = State();
  l_FollowSession(&state);
  state.reopener = std::move(reopener);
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
  const auto now = std::chrono::steady_clock::now();
  if (now < state.nextAttempt) std::this_thread::sleep_for(state.nextAttempt - now);

  const int connected = vs_reconnect();
  if (connected == -2) return false;  // the session was closed
  bool open = connected == 0;
  // A server that accepts the connection and breaks it during the login (it
  // is going down) costs no request: each other address is tried at once.
  // A login it refused ends the attempt.
  for (size_t tried = 1; open && state.reopener; ++tried) {
    state.reopening = true;
    open = state.reopener() && vs_connected();
    state.reopening = false;
    if (open) break;
    const bool broken = !vs_connected();
    vs_end_connection();
    if (!broken || tried >= vs_address_count()) break;
    DebugLogA("vs_ensure_connection", __LINE__,
              "The server broke the new connection during the login, trying the next\n");
    open = vs_reconnect_elsewhere() == 0;
  }
  if (open) {
    DebugLogA("vs_ensure_connection", __LINE__, "Connection reopened and logged in again after %d failed attempts\n",
              state.failedAttempts);
    state.failedAttempts = 0;
    state.nextAttempt = {};
    return true;
  }
  ++state.failedAttempts;
  const std::chrono::milliseconds delay = reconnect_delay(state.failedAttempts);
  state.nextAttempt = std::chrono::steady_clock::now() + delay;
  DebugLogA("vs_ensure_connection", __LINE__, "Reopening the connection failed (attempt %d), next attempt in %lld ms\n",
            state.failedAttempts, static_cast<long long>(delay.count()));
  return false;
}
