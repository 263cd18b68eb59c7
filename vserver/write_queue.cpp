#include "vserver/write_queue.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace {

// The longest pause before the first new attempt.
constexpr int kRetryPauseMaxUs = 20000;

}  // namespace

void PauseBeforeRetry(int attempt) {
  usleep(static_cast<useconds_t>(randombytes_uniform(kRetryPauseMaxUs << std::min(attempt, 3)) + 1));
}

WriteOutcome WriteQueue::Run(Database& db, const Work& work, std::string* error, size_t requests,
                             JointWork* joint) {
  // Shared with the leader, which wakes the entry's thread after letting go
  // of the lock: the entry outlives its thread's return.
  auto entry = std::make_shared<Entry>();
  entry->work = &work;
  entry->joint = joint;
  entry->requests = requests;
  std::unique_lock<std::mutex> guard(lock_);
  pending_.push_back(entry);
  for (;;) {
    entry->changed.wait(guard, [&] { return entry->done || !leading_; });
    if (entry->done) break;
    leading_ = true;
    Batch batch;
    size_t batched = 0;
    while (!pending_.empty() && (batch.empty() || batched + pending_.front()->requests <= kMaxBatchRequests)) {
      batched += pending_.front()->requests;
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    guard.unlock();
    CommitBatch(db, batch);
    guard.lock();
    leading_ = false;
    for (const std::shared_ptr<Entry>& done : batch) done->done = true;
    std::shared_ptr<Entry> next = pending_.empty() ? nullptr : pending_.front();
    guard.unlock();
    // The oldest waiting thread is woken to lead the next batch, then the
    // threads whose work is done; with the lock free, so the next batch
    // need not wait for these wake-ups.
    if (next) next->changed.notify_one();
    for (const std::shared_ptr<Entry>& done : batch) {
      if (done != entry) done->changed.notify_one();
    }
    batch.clear();
    guard.lock();
  }
  guard.unlock();
  if (entry->outcome == WriteOutcome::kFailed) *error = entry->error;
  return entry->outcome;
}

void WriteQueue::CommitBatch(Database& db, const Batch& batch) {
  for (int attempt = 0;; ++attempt) {
    if (TryBatch(db, batch)) return;
    if (attempt == kMaxTransactionRetries) break;
    PauseBeforeRetry(attempt);
  }
  for (const std::shared_ptr<Entry>& entry : batch) {
    entry->outcome = WriteOutcome::kFailed;
    entry->error = "a transaction failed " + std::to_string(kMaxTransactionRetries + 1) + " times: " + db.LastError();
  }
}

bool WriteQueue::TryBatch(Database& db, const Batch& batch) {
  db.TakeRetryableFailure();
  const bool all_joint = std::all_of(batch.begin(), batch.end(), [](const auto& entry) { return entry->joint; });
  if (all_joint && ServeJointly(db, batch)) return !db.TakeRetryableFailure();
  if (db.TakeRetryableFailure()) return false;
  Transaction all(db, TransactionKind::kWrite);
  if (!all.began()) {
    // No shared transaction (the database stayed locked by another
    // process): each work on its own, as its requests open their own. What
    // one of them committed cannot be undone, so none is served again; one
    // that met a failure a retry would cure ends its connection instead.
    for (const std::shared_ptr<Entry>& entry : batch) {
      db.TakeRetryableFailure();
      if (entry->joint) entry->joint->served = false;
      entry->outcome = (*entry->work)(db) ? WriteOutcome::kCommitted : WriteOutcome::kRefused;
      if (db.TakeRetryableFailure()) {
        entry->outcome = WriteOutcome::kFailed;
        entry->error = "a transaction failed: " + db.LastError();
      }
    }
    return true;
  }
  // Tried above when every work offered.
  const bool joined = !all_joint && ServeJointly(db, batch);
  // A work alone in its batch has the transaction to itself: a refusal then
  // undoes the whole transaction, and no savepoint is kept open around its
  // requests (SQLite keeps every page a savepoint may have to restore).
  const bool alone = batch.size() == 1 && !joined;
  for (const std::shared_ptr<Entry>& entry : batch) {
    if (joined && entry->joint) continue;
    std::optional<Transaction> own;
    if (!alone) {
      own.emplace(db, TransactionKind::kWrite);  // a savepoint
      if (!own->began()) {
        entry->outcome = WriteOutcome::kFailed;
        entry->error = "a savepoint failed: " + db.LastError();
        continue;
      }
    }
    if (entry->joint) entry->joint->served = false;
    if (!(*entry->work)(db)) {
      entry->outcome = WriteOutcome::kRefused;
      if (alone) {
        db.TakeRetryableFailure();
        return true;  // nothing to commit: the transaction rolls back
      }
      continue;  // undone with the savepoint
    }
    entry->outcome = !own || own->Commit() ? WriteOutcome::kCommitted : WriteOutcome::kFailed;
    if (entry->outcome == WriteOutcome::kFailed) entry->error = "a savepoint failed: " + db.LastError();
  }
  // A request that failed for a retry ended only its savepoint: the batch
  // must not commit the others' work, which the retry does again (the
  // commit itself may fail so too).
  if (db.TakeRetryableFailure()) return false;
  bool committed = all.Commit();
  if (db.TakeRetryableFailure()) return false;
  if (!committed) {
    std::string why = "a commit failed: " + db.LastError();
    for (const std::shared_ptr<Entry>& entry : batch) {
      if (entry->outcome == WriteOutcome::kCommitted) {
        entry->outcome = WriteOutcome::kFailed;
        entry->error = why;
      }
    }
  }
  return true;
}

bool WriteQueue::ServeJointly(Database& db, const Batch& batch) {
  if (!joint_serve_) return false;
  std::vector<JointWork*> joint;
  for (const std::shared_ptr<Entry>& entry : batch) {
    if (entry->joint) joint.push_back(entry->joint);
  }
  if (joint.empty()) return false;
  const JointOutcome outcome = joint_serve_(db, joint);
  if (outcome == JointOutcome::kNotServed) return false;
  for (const std::shared_ptr<Entry>& entry : batch) {
    if (!entry->joint) continue;
    if (outcome == JointOutcome::kServed) {
      entry->joint->served = true;
      entry->outcome = WriteOutcome::kCommitted;
    } else {
      entry->outcome = WriteOutcome::kFailed;
      entry->error = "a commit failed: " + db.LastError();
    }
  }
  return true;
}
