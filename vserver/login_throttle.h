// Failed password logins, counted per account name and per peer address: the
// next login of an account or from an address that failed lately waits a
// delay that doubles with each failure, up to a limit. The wait runs on the
// connection's own thread with no lock held (the table's lock is taken only
// to read or change a count), so it slows that peer and that account and no
// one else. A successful login clears its account's count; an address's
// count, and an account's without a success, fade after a quiet period.
//
// Safe from any thread; the server keeps one instance for all connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // max_delay 0 turns the delays off (failures are still counted).
  explicit LoginThrottle(std::chrono::milliseconds max_delay = kDefaultMaxDelay) : max_delay_(max_delay) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // How long a login for account from address waits before its password is
  // checked: the longer of the two counts' delays.
  std::chrono::milliseconds DelayFor(const std::string& account, const std::string& address);
  void NoteFailure(const std::string& account, const std::string& address);
  void NoteSuccess(const std::string& account);

  // The delay after failures failures: none for none, then kFirstDelay,
  // doubling up to max_delay.
  std::chrono::milliseconds DelayAfter(unsigned failures) const;

  static constexpr std::chrono::milliseconds kDefaultMaxDelay{4000};
  static constexpr std::chrono::milliseconds kFirstDelay{50};
  // A count with no failure for this long is forgotten.
  static constexpr std::chrono::minutes kQuietPeriod{10};
  // The most names and the most addresses remembered; beyond them the
  // faded counts, then the oldest, make room.
  static constexpr size_t kMaxRecords = 20000;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last{};
  };
  using Table = std::unordered_map<std::string, Record>;

  unsigned FailuresIn(Table& table, const std::string& key, Clock::time_point now);
  void Count(Table& table, const std::string& key, Clock::time_point now);

  const std::chrono::milliseconds max_delay_;
  std::mutex lock_;
  Table accounts_;
  Table addresses_;
};
