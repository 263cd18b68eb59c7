// Logging in to the version server at start-up: connect, then either a
// password login (the server issues a token, and a refresh thread renews it
// shortly before it expires) or a machine login (a token composed locally
// from the machine's registry identity and the shared machine key). A
// successful login also installs how a reopened connection logs in again
// (protocol/reconnect.h): the same password login, or nothing for the
// machine token.
//
// Threads: the logins run on the main thread before any other thread sends
// requests. The refresh thread then runs for the rest of the process and
// replaces the session token (protocol/session_token.h) under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// True when password selects the machine login: it is exactly the
// one-character machine-login marker (a build setting).
bool use_machine_login(const char* password);

// Connects and logs in with account and password; with refresh set, starts
// the token refresh thread. 0 logged in; -1 otherwise (after "Auth Fail!"
// when the server refused or could not be asked).
int login_password(const char* address, int port, const char* account, const char* password,
                   bool refresh);

// The login exchange: on success stores the token and its lifetime as the
// session's and returns them. 0; 7 on failure (an empty password is not sent).
int req_auth(const char* account, const char* password, std::string* token, int32_t* lifetime);

// Which registry keys the machine login reads NimboraUID from.
enum class MachineIdKeys {
  kWithFallback,  // "SOFTWARE\Microsoft", then "SOFTWARE\Wow6432Node\Microsoft"
  kFirstOnly,     // "SOFTWARE\Microsoft" only; an empty value is used as read
};

// Connects and composes the machine token as the session token. 0; -1 when
// the connection, the registry value or the machine key is missing.
int login_machine(const char* address, int port, MachineIdKeys keys = MachineIdKeys::kWithFallback);

// ---- Token refresh -------------------------------------------------------

// Milliseconds until the next refresh for a token of lifetime seconds:
// (lifetime - 60) * 1000, renewing one minute before expiry. A lifetime of 60
// seconds or less renews at half the lifetime (at least 500 ms); a lifetime
// of 0 or below (none announced) retries after 60,000 ms.
int64_t refresh_period_ms(int32_t lifetime);

// Period after a failed refresh.
constexpr int64_t kRefreshRetryMs = 60000;

// Lifetime in whole seconds from a reply's expired_time, truncated toward
// zero and kept within the 32-bit range (not-a-number gives 0).
int32_t lifetime_from_expired_time(double expired_time);

// Waits for the next expiry of the refresh timer; returns false to end the
// thread. The default sleeps for the period. Tests install their own to run
// the timer without waiting and to stop the thread.
using RefreshWait = std::function<bool(std::chrono::milliseconds period)>;
void set_refresh_wait(RefreshWait wait);

// The refresh thread's body: arms the timer with refresh_period_ms(lifetime)
// and runs token_refresh_timer at every expiry. Returns only when the wait
// ends it (never with the default wait).
void token_refresh_thread(int32_t lifetime);

// One timer expiry: renews the session token and returns the next period
// (kRefreshRetryMs and the old token kept when the renewal failed).
int64_t token_refresh_timer();
