/*
 * Implements the stop event as a latched flag and creates each shared state object on first use.
 */
#include "servicectrl/service_state.h"

void StopEvent::Set() {
  std::lock_guard<std::mutex> hold(lock_);
  signalled_ = true;
  changed_.notify_all();
}

void StopEvent::Wait() {
  std::unique_lock<std::mutex> hold(lock_);
  // The flag is tested before sleeping, so a Set that came earlier is not missed.
  changed_.wait(hold, [this] { return signalled_; });
}

ServiceHostState& TheServiceHost() {
  static ServiceHostState* state = new ServiceHostState;
  return *state;
}

ClientTable& TheClientTable() {
  static ClientTable* table = new ClientTable;
  return *table;
}
