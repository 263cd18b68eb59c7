/*
 * Callers queue by ticket under one lock, and a slot goes only to the ticket equal to
 * next_served_.
 */
#include "vserver/hash_slots.h"

#include <algorithm>
#include <thread>

void HashSlots::Acquire() {
  std::unique_lock<std::mutex> hold(lock_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(hold, [&] { return ticket == next_served_ && in_use_ < slots_; });
  ++next_served_;
  ++in_use_;
  // The next ticket may find a slot free too.
  changed_.notify_all();
}

void HashSlots::Release() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    --in_use_;
  }
  // Waking a single waiter could pick one whose turn has not come, leaving the slot unused.
  changed_.notify_all();
}

HashSlots& PasswordHashSlots() {
  static HashSlots slots(std::min(std::thread::hardware_concurrency(), kMaxPasswordHashSlots));
  return slots;
}
