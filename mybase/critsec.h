// CritSec: the lock that other modules name when they serialise, recursive for
// the thread that holds it. Callers pair Lock and Unlock by hand.
#pragma once

#include <mutex>

class CritSec {
 public:
  CritSec() = default;
  CritSec(const CritSec&) = delete;
  CritSec& operator=(const CritSec&) = delete;
  CritSec(CritSec&&) = delete;
  CritSec& operator=(CritSec&&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};
