// The limit on password hashes running at once. Each Argon2id hash takes
// 19 MiB and a processor for tens of milliseconds, so logins from many
// connections at once would otherwise take memory without bound; with the
// limit they wait their turn, first come first served, and a flood from a few
// connections (each has at most one login pending, since a connection serves
// its requests in turn) delays others by a few hash times at most.
//
// Safe from any thread. The process-wide instance has one slot per processor,
// and at most kMaxPasswordHashSlots, so that a many-core machine's peak stays
// that of a few hashes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr unsigned kMaxPasswordHashSlots = 8;

class HashSlots {
 public:
  explicit HashSlots(unsigned slots) : slots_(slots == 0 ? 1 : slots) {}
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // Waits until a slot is free and every earlier caller has had one.
  void Acquire();
  void Release();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  const unsigned slots_;
  unsigned in_use_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t next_served_ = 0;
};

// The instance every password hash of this process goes through.
HashSlots& PasswordHashSlots();

// Holds a slot of the process-wide instance for its lifetime.
class HashSlot {
 public:
  HashSlot() { PasswordHashSlots().Acquire(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  ~HashSlot() { PasswordHashSlots().Release(); }
};
