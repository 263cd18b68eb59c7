/*
 * Runs one background thread that alternates two timed jobs, clearing a dead sweep's mark and
 * sweeping content, and sleeps until the nearer one is due. Each job opens its own database
 * connection, reports trouble on standard error and returns, so a failure costs one round and the
 * loop goes on. Stop sets stopping_ under lock_ and wakes the thread; the loop tests the flag
 * while it waits, and a running sweep asks for it through Stopping.
 */
#include "vserver/periodic_sweep.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "vserver/content_sweep.h"
#include "vserver/database.h"
#include "vserver/finish_identity.h"
#include "vserver/wall_clock.h"

PeriodicSweep::PeriodicSweep(DatabaseLocation location, std::string finish_dir, double interval_seconds,
                             double grace_seconds)
    : location_(std::move(location)), finish_dir_(std::move(finish_dir)),
      interval_seconds_(interval_seconds), grace_seconds_(grace_seconds) {}

// Destroying a std::thread that is still joinable terminates the process, so the thread is joined
// first.
PeriodicSweep::~PeriodicSweep() { Stop(); }

void PeriodicSweep::Start() {
  if (interval_seconds_ <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void PeriodicSweep::Stop() {
  {
    // Set under the lock, so the change cannot fall between the loop's test of the flag and its
    // sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with lock_ released: the loop needs it to see the flag and return.
  if (thread_.joinable()) thread_.join();
}

bool PeriodicSweep::Stopping() {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

void PeriodicSweep::Loop() {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval_seconds_));
  auto next_sweep = std::chrono::steady_clock::now() + interval;
  auto next_check = std::chrono::steady_clock::now();
  for (;;) {
    // The checks stay a full interval apart, whatever sweeps run between.
    if (std::chrono::steady_clock::now() >= next_check) {
      ClearMarkOfDeadSweep();
      next_check = std::chrono::steady_clock::now() + kMarkCheckInterval;
    }
    if (std::chrono::steady_clock::now() >= next_sweep) {
      SweepOnce();
      // Counted from the sweep's end, so a sweep longer than the interval is still followed by a
      // full pause.
      next_sweep = std::chrono::steady_clock::now() + interval;
    }
    // Taken only for the wait: Stopping locks the same non-recursive mutex during a sweep.
    std::unique_lock<std::mutex> hold(lock_);
    // With a 90-second interval and instant jobs, it wakes at 60 (check), 90 (sweep) and 120
    // (check).
    if (wake_.wait_until(hold, std::min(next_sweep, next_check), [this] { return stopping_; })) return;
  }
}

void PeriodicSweep::ClearMarkOfDeadSweep() {
  std::string error;
  std::unique_ptr<Database> db = OpenDatabase(location_, false, &error);
  if (!db || !ClearDeadSweepsMark(*db, &dead_mark_seen_, &error)) {
    std::fprintf(stderr, "NimboraVSService: gc: %s\n", error.c_str());
  }
}

void PeriodicSweep::SweepOnce() {
  std::string error;
  std::unique_ptr<Database> db = OpenDatabase(location_, false, &error);
  if (!db) {
    std::fprintf(stderr, "NimboraVSService: gc: cannot open the database: %s\n", error.c_str());
    return;
  }
  // The directory may have been lost or replaced since the server started.
  if (!FinishDirectoryIsTheStores(*db, finish_dir_, &error)) {
    std::fprintf(stderr, "NimboraVSService: gc: %s; this sweep is skipped\n", error.c_str());
    return;
  }
  SweepOptions options;
  options.grace_seconds = grace_seconds_;
  options.now = WallSeconds();
  options.should_stop = [this] { return Stopping(); };
  SweepReport report;
  bool ok = SweepContent(*db, finish_dir_, options, nullptr, &report, &error);
  if (report.skipped) {
    std::fprintf(stderr, "NimboraVSService: gc: another server is sweeping the store; this sweep is skipped\n");
    return;
  }
  // Printed for a failed or stopped sweep too, with the counts it reported.
  std::fprintf(stderr,
               "NimboraVSService: gc: removed %" PRId64 " content files, %" PRId64 " bytes; kept %" PRId64
               " referenced and %" PRId64 " young; removed %" PRId64 " abandoned temporary files%s\n",
               report.removed_files, report.removed_bytes, report.kept_referenced, report.kept_young,
               report.removed_temporaries, report.stopped ? " (stopped early)" : "");
  if (report.errors > 0) {
    std::fprintf(stderr, "NimboraVSService: gc: %" PRId64 " entries could not be handled, the first: %s\n",
                 report.errors, report.first_error.c_str());
  }
  if (!ok) std::fprintf(stderr, "NimboraVSService: gc: %s\n", error.c_str());
}
