// Group commit of the server's writes. Each connection's thread hands its
// writing requests to the queue and waits; one waiting thread at a time
// leads: it takes the works queued so far (up to kMaxBatchRequests requests
// in all, and at least one work), serves each
// in a savepoint of its own inside one transaction on its own Database,
// commits once, and wakes their threads, which then send their replies.
// Under load one commit (its log pages, its locks, its sync) serves many
// clients; alone, a work is committed as soon as it is handed over.
//
// Works may also offer their requests to be served jointly: the queue's
// JointServe, when it has one, is handed every offering work of a batch at
// once, before the others, and serves them all or none (it undoes what it
// did); when it serves none, each runs on its own. A batch of offering works
// alone is served jointly in a transaction of its own. The server so makes
// one round trip to the database for many clients' registrations.
//
// A work is all or nothing: one that fails (the payload is no request) is
// undone to its savepoint while the others commit. A failure a retry may
// cure (Database::TakeRetryableFailure) serves the whole batch again, a
// bounded number of times; nothing is reported before the commit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vserver/database.h"

// How often a transaction that failed for a reason a retry may cure is
// served again, and the random pause before each new attempt (growing with
// the attempt), shared by the write queue and the server's reads.
constexpr int kMaxTransactionRetries = 8;
void PauseBeforeRetry(int attempt);

enum class WriteOutcome {
  kCommitted,  // the work's changes are committed
  kRefused,    // the work returned false; its changes are undone
  kFailed,     // the transaction could not commit; nothing of it is kept
};

class WriteQueue {
 public:
  // Serves a work's requests on the Database it is given (the leader's,
  // inside the open transaction), keeping its replies itself; false when its
  // connection is to end. It may run more than once (retries), each run
  // starting afresh.
  using Work = std::function<bool(Database&)>;

  // The requests of a work offered to be served jointly with those of other
  // works, and where their replies go (appended after replies' first `mark`
  // bytes, which a new run keeps).
  struct JointWork {
    const std::string* const* requests = nullptr;
    size_t count = 0;
    std::string* replies = nullptr;
    size_t mark = 0;
    bool served = false;  // set by the queue: the last serving was the joint one
  };
  // How a joint serving ended: every work served; none (nothing of them
  // stands, and each runs on its own); or a commit of its own that failed or
  // was lost, which fails every work.
  enum class JointOutcome { kServed, kNotServed, kFailed };
  // Serves the works' requests and fills their replies: inside the open
  // transaction when there is one (any savepoint is its own), else in a
  // transaction of its own, which it commits.
  using JointServe = std::function<JointOutcome(Database&, const std::vector<JointWork*>&)>;

  // Set before the queue's first use.
  void SetJointServe(JointServe joint_serve) { joint_serve_ = std::move(joint_serve); }
  bool ServesJointly() const { return static_cast<bool>(joint_serve_); }

  // A batch's requests in all: each is a savepoint (on PostgreSQL a
  // subtransaction) of the batch's transaction, and the batch's clients all
  // wait for its commit.
  static constexpr size_t kMaxBatchRequests = 64;

  // Runs work, which holds `requests` requests, committed with those of
  // other threads; db is the caller's Database, used when the caller leads.
  // When the outcome is kFailed, *error says why.
  // joint, when given, offers the work's requests to be served jointly; work
  // serves them when they are not.
  WriteOutcome Run(Database& db, const Work& work, std::string* error, size_t requests = 1,
                   JointWork* joint = nullptr);

 private:
  struct Entry {
    const Work* work = nullptr;
    JointWork* joint = nullptr;
    size_t requests = 1;
    WriteOutcome outcome = WriteOutcome::kFailed;
    std::string error;
    bool done = false;
    std::condition_variable changed;  // done, or the queue has no leader
  };
  using Batch = std::vector<std::shared_ptr<Entry>>;

  void CommitBatch(Database& db, const Batch& batch);
  // One attempt; false when it was undone for a retry.
  bool TryBatch(Database& db, const Batch& batch);

  // Serves the batch's offering works jointly (in the open transaction, if
  // any); the entries it served are marked committed (pending that
  // transaction's commit), and true when it served them, or failed them.
  bool ServeJointly(Database& db, const Batch& batch);

  JointServe joint_serve_;
  std::mutex lock_;
  std::deque<std::shared_ptr<Entry>> pending_;
  bool leading_ = false;
};
