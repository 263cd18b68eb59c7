/*
 * Connects to the server, obtains a session token and keeps it renewed. Either login stores its
 * token where later requests find it and installs the function that logs in again on a reopened
 * connection. After a password login the refresh thread alternates between waiting and
 * token_refresh_timer, whose result is the next wait. The wait function is shared between threads
 * and guarded by its own lock.
 */
#include "protocol/login.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "build_settings.h"
#include "mybase/myfile.h"
#include "mybase/xstrop.h"
#include "platform/winerror.h"
#include "protocol/commweb2vs.pb.h"
#include "protocol/exchange.h"
#include "protocol/machine_token.h"
#include "protocol/reconnect.h"
#include "protocol/session_token.h"
#include "protocol/transport.h"

namespace {

constexpr int kLoginFailed = -1;
constexpr int64_t kRenewBeforeExpirySeconds = 60;
constexpr uint32_t kMachineIdBytes = 64;  // 31 UTF-16 units and a terminator
constexpr int kMachineIdTextBytes = 64;
constexpr const wchar_t* kMachineIdKey = L"SOFTWARE\\Microsoft";
constexpr const wchar_t* kMachineIdFallbackKey = L"SOFTWARE\\Wow6432Node\\Microsoft";
constexpr const wchar_t* kMachineIdValue = L"NimboraUID";

struct RefreshHook {
  std::mutex lock;
  RefreshWait wait;
};

// Created at first use, which C++ makes safe even when two threads arrive together.
RefreshHook& Hook() {
  static RefreshHook hook;
  return hook;
}

bool l_SleepForPeriod(std::chrono::milliseconds period) {
  std::this_thread::sleep_for(period);
  return true;
}

// UTF-16LE registry data up to its zero unit, as wide text.
std::wstring l_Utf16LeToWide(const unsigned char* data, uint32_t size) {
  std::wstring text;
  // Stops before an odd last byte, so data[i + 1] stays within size.
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0) break;
    // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A surrogate without its partner is kept as it is.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size) {
      const uint32_t low = data[i + 2] | (data[i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    text.push_back(static_cast<wchar_t>(unit));
  }
  return text;
}

// Reads NimboraUID under subkey as narrow text. 0 or the system error code.
uint32_t l_ReadMachineId(const wchar_t* subkey, std::string* machine_id) {
  unsigned char data[kMachineIdBytes] = {};
  // Goes in as the buffer's capacity and is used afterwards as the number of bytes read.
  uint32_t size = kMachineIdBytes;
  const uint32_t error = ReadRegistryValue(HKEY_LOCAL_MACHINE, subkey, kMachineIdValue, data, &size);
  if (error != ERROR_SUCCESS) return error;
  const std::wstring wide = l_Utf16LeToWide(data, size);
  char narrow[kMachineIdTextBytes] = {};
  // An empty value skips the conversion and counts as success with empty text, so callers that
  // need an identifier must test for that themselves.
  if (!wide.empty() && WideToAnsi(wide.c_str(), static_cast<int>(wide.size()), narrow, kMachineIdTextBytes) == 0) {
    return ERROR_MORE_DATA;  // the identifier does not fit its 64-byte text
  }
  *machine_id = narrow;
  return ERROR_SUCCESS;
}

void l_StartRefreshThread(int32_t lifetime) {
  try {
    // Detached because nothing joins it; destroying a std::thread that is still joinable would end
    // the process.
    std::thread(token_refresh_thread, lifetime).detach();
  } catch (const std::system_error& e) {
    // The login still stands without the thread, but its token is then not renewed.
    fprintf(stderr, "Create thread failure, err=%d\n", static_cast<int>(WinErrorFromErrno(e.code().value())));
  }
}

}  // namespace

// A marker that is empty or longer than one character matches no password, which turns the machine
// login off.
bool use_machine_login(const char* password) {
  const char* marker = NIMBORA_MACHINE_LOGIN_MARKER;
  return password != nullptr && std::strlen(marker) == 1 && std::strcmp(password, marker) == 0;
}

int login_password(const char* address, int port, const char* account, const char* password,
                   bool refresh) {
  if (vs_connect(address, port) != 0) return kLoginFailed;
  std::string token;
  int32_t lifetime = 0;
  // req_auth turns away a null or empty password, so the std::string built from password below
  // never gets a null pointer.
  if (req_auth(account, password, &token, &lifetime) != kRequestOk) {
    printf("Auth Fail!\n");
    return kLoginFailed;
  }
  // A new connection logs in with the same account and password. The old
  // token stays the session's until the new login succeeds, so that a failed
  // attempt leaves the refresh thread something to renew.
  set_session_reopener([account = std::string(account != nullptr ? account : ""),
                        password = std::string(password)] {
    // req_auth empties the session token before it sends, so both values are saved first. The
    // account and password are the function's own copies, since it outlives the caller's pointers.
    const std::string before = session_token();
    const int32_t lifetime_before = session_token_lifetime();
    if (req_auth(account.c_str(), password.c_str(), nullptr, nullptr) == kRequestOk) return true;
    set_session_token(before);
    set_session_token_lifetime(lifetime_before);
    return false;
  });
  if (refresh) l_StartRefreshThread(session_token_lifetime());
  return 0;
}

int req_auth(const char* account, const char* password, std::string* token, int32_t* lifetime) {
  if (password == nullptr || password[0] == '\0') return kRequestFailed;
  // From here a failure leaves the session without a token; a caller that still needs the old one
  // must save it, as the reopener above does.
  set_session_token(std::string());
  comm_web2vs::AuthenReq request;
  request.set_username(account != nullptr ? account : "");
  request.set_pwd_hash(password);
  comm_web2vs::ReplyAuthenReq reply;
  if (vs_request(comm_web2vs::PKG_AUTH_REQ, request, &reply) != kRequestOk) return kRequestFailed;
  // Despite its name, expired_time is used as seconds left to live, not as a point in time.
  const int32_t seconds = lifetime_from_expired_time(reply.expired_time());
  set_session_token(reply.token());
  set_session_token_lifetime(seconds);
  if (token != nullptr) *token = reply.token();
  if (lifetime != nullptr) *lifetime = seconds;
  return kRequestOk;
}

int login_machine(const char* address, int port, MachineIdKeys keys) {
  if (vs_connect(address, port) != 0) return kLoginFailed;
  std::string machine_id;
  uint32_t error = l_ReadMachineId(kMachineIdKey, &machine_id);
  // An empty first value counts as missing here. With kFirstOnly it passes, and the token is
  // composed from an empty identifier.
  if (keys == MachineIdKeys::kWithFallback && (error != ERROR_SUCCESS || machine_id.empty())) {
    machine_id.clear();
    error = l_ReadMachineId(kMachineIdFallbackKey, &machine_id);
    // The read itself succeeded, so this message shows error code 0.
    if (error == ERROR_SUCCESS && machine_id.empty()) {
      printf("Get reg val fail! error=%d\n", static_cast<int>(error));
      return kLoginFailed;
    }
  }
  if (error != ERROR_SUCCESS) {
    printf("Get reg val fail! error=%d\n", static_cast<int>(error));
    return kLoginFailed;
  }
  std::string key;
  if (!read_machine_key(&key)) {
    printf("Machine key not set! (NIMBORA_MACHINE_KEY or NIMBORA_MACHINE_KEY_FILE)\n");
    return kLoginFailed;
  }
  set_session_token(compose_machine_token(machine_id, key, NIMBORA_MACHINE_TIME_TEXT));
  // The machine token is composed locally and stays valid: a new connection
  // needs no login exchange.
  set_session_reopener([] { return true; });
  return 0;
}

// 3600 s gives 3,540,000 ms, 61 s gives 1,000 ms and 60 s gives 30,000 ms. The product is computed
// in 64 bits because a large lifetime times 1000 does not fit in 32.
int64_t refresh_period_ms(int32_t lifetime) {
  if (lifetime > kRenewBeforeExpirySeconds) {
    return (static_cast<int64_t>(lifetime) - kRenewBeforeExpirySeconds) * 1000;
  }
  // Renewing a minute early is impossible for so short a token: renew at half
  // its life instead. No lifetime at all: try again in a minute.
  if (lifetime > 0) return static_cast<int64_t>(lifetime) * 500;
  return kRefreshRetryMs;
}

// The limits are tested before the cast, since converting a NaN or an out-of-range double to an
// integer is undefined. 59.9 gives 59.
int32_t lifetime_from_expired_time(double expired_time) {
  if (std::isnan(expired_time)) return 0;
  if (expired_time >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (expired_time <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(expired_time);
}

// Affects only refresh threads that have not yet taken their copy, so it must be called before the
// login that starts one.
void set_refresh_wait(RefreshWait wait) {
  RefreshHook& hook = Hook();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.wait = std::move(wait);
}

void token_refresh_thread(int32_t lifetime) {
  RefreshWait wait;
  {
    RefreshHook& hook = Hook();
    std::lock_guard<std::mutex> guard(hook.lock);
    // Copied so that the lock is released before the first wait, which can last for hours;
    // otherwise set_refresh_wait would block that long.
    wait = hook.wait ? hook.wait : RefreshWait(l_SleepForPeriod);
  }
  int64_t period = refresh_period_ms(lifetime);
  while (wait(std::chrono::milliseconds(period))) period = token_refresh_timer();
}

// The token is replaced only after an accepted reply that carries a new one. Each earlier return
// keeps the old token, so the next attempt still has something to send.
int64_t token_refresh_timer() {
  comm_web2vs::UpdateToken request;
  request.set_token(session_token());
  comm_web2vs::ReplyUpdateToken reply;
  if (vs_request(comm_web2vs::PKG_UPDATE_TOKEN, request, &reply) != kRequestOk) return kRefreshRetryMs;
  // An OK reply that carries no token leaves nothing to renew with.
  if (!reply.has_token() || reply.token().empty()) return kRefreshRetryMs;
  set_session_token(reply.token());
  return refresh_period_ms(lifetime_from_expired_time(reply.expired_time()));
}
