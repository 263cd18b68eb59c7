/*
 * Keeps failure counts in two tables, by account and by address, and turns the larger count into a
 * wait. A login asks DelayFor first, then reports its outcome through NoteFailure or NoteSuccess.
 * One mutex covers both tables; FailuresIn and Count expect it to be held already.
 */
#include "vserver/login_throttle.h"

#include <algorithm>
#include <iterator>

std::chrono::milliseconds LoginThrottle::DelayAfter(unsigned failures) const {
  if (failures == 0 || max_delay_.count() <= 0) return std::chrono::milliseconds(0);
  // With the default limit, 1 failure gives 50 ms, 7 give 3200 ms, and 8 give 6400 ms, cut to
  // 4000. Capping the doublings keeps the shift and the product from overflowing.
  const unsigned doublings = std::min(failures - 1, 20u);
  return std::min(max_delay_, kFirstDelay * (int64_t{1} << doublings));
}

unsigned LoginThrottle::FailuresIn(Table& table, const std::string& key, Clock::time_point now) {
  auto found = table.find(key);
  if (found == table.end()) return 0;
  if (now - found->second.last >= kQuietPeriod) {
    table.erase(found);
    return 0;
  }
  return found->second.failures;
}

void LoginThrottle::Count(Table& table, const std::string& key, Clock::time_point now) {
  auto found = table.find(key);
  // Only a new key needs room; a known one is updated in place even when the table is full.
  if (found == table.end() && table.size() >= kMaxRecords) {
    for (auto it = table.begin(); it != table.end();) {
      it = now - it->second.last >= kQuietPeriod ? table.erase(it) : std::next(it);
    }
    if (table.size() >= kMaxRecords) {
      auto oldest = std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      table.erase(oldest);
    }
  }
  Record& record = table[key];
  if (record.failures > 0 && now - record.last >= kQuietPeriod) record.failures = 0;
  // Stops far below the range of unsigned, so the count cannot wrap to zero and lift the delay.
  if (record.failures < 1000000) ++record.failures;
  record.last = now;
}

std::chrono::milliseconds LoginThrottle::DelayFor(const std::string& account, const std::string& address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  return DelayAfter(std::max(FailuresIn(accounts_, account, now), FailuresIn(addresses_, address, now)));
}

void LoginThrottle::NoteFailure(const std::string& account, const std::string& address) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  Count(accounts_, account, now);
  Count(addresses_, address, now);
}

void LoginThrottle::NoteSuccess(const std::string& account) {
  std::lock_guard<std::mutex> guard(lock_);
  accounts_.erase(account);
}
