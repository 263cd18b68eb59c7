// The content sweep inside "serve": a thread of its own, with a Database of
// its own, that sweeps the finish directory every interval (the first sweep
// one interval after Start) and writes one summary line per sweep to
// standard error. In between, at its start and every minute, it looks for
// the mark that a sweep of any server or command that died left in the
// store, and clears one it finds again a minute later (ClearDeadSweepsMark). Start and Stop belong to one thread (serve's main
// thread); Stop ends a sweep in progress between two directories.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vserver/database_location.h"

class PeriodicSweep {
 public:
  PeriodicSweep(DatabaseLocation location, std::string finish_dir, double interval_seconds, double grace_seconds);
  PeriodicSweep(const PeriodicSweep&) = delete;
  PeriodicSweep& operator=(const PeriodicSweep&) = delete;
  ~PeriodicSweep();

  // Does nothing when the interval is 0.
  void Start();
  void Stop();

 private:
  // How often a dead sweep's mark is looked for.
  static constexpr std::chrono::seconds kMarkCheckInterval{60};

  void Loop();
  void SweepOnce();
  void ClearMarkOfDeadSweep();
  bool Stopping();

  DatabaseLocation location_;
  std::string finish_dir_;
  double interval_seconds_;
  double grace_seconds_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int64_t dead_mark_seen_ = -1;  // ClearDeadSweepsMark's sighting, of the sweep thread
  std::thread thread_;
};
