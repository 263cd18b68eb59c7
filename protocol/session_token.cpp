#include "protocol/session_token.h"

#include <mutex>

namespace {

// The session's state: the token with the lock that guards every copy and
// replacement, and the lifetime, written once before the refresh thread
// starts and read once by it (kept under the same lock for simplicity).
struct SessionState {
  std::mutex lock;
  std::string token;
  int32_t lifetime = 0;
};

SessionState& Session() {
  static SessionState state;
  return state;
}

}  // namespace

std::string session_token() {
  SessionState& s = Session();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.token;
}

void set_session_token(const std::string& token) {
  SessionState& s = Session();
  std::lock_guard<std::mutex> guard(s.lock);
  s.token = token;
}

int32_t session_token_lifetime() {
  SessionState& s = Session();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.lifetime;
}

void set_session_token_lifetime(int32_t seconds) {
  SessionState& s = Session();
  std::lock_guard<std::mutex> guard(s.lock);
  s.lifetime = seconds;
}
