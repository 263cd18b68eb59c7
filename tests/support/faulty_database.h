// A Database that forwards to a real one and can be made to fail: a commit
// the test chooses rolls back instead, as a commit lost with its process or
// its connection would, and a failure a retry would cure can be reported, as
// PostgreSQL's serialization failures are. For tests of what the server does
// when its database lets it down.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vserver/database.h"

namespace nimbora_test {

class FaultyDatabase : public Database {
 public:
  explicit FaultyDatabase(std::unique_ptr<Database> inner) : inner_(std::move(inner)) {}

  DatabaseEngine engine() const override { return inner_->engine(); }
  Statement* Prepare(const std::string& sql) override { return inner_->Prepare(sql); }
  void ResetAll() override { inner_->ResetAll(); }
  bool Exec(const std::string& sql) override {
    if (sql == "COMMIT" && (fail_next_commit.exchange(false) || (commit_fails && commit_fails()))) {
      inner_->Exec("ROLLBACK");
      return false;
    }
    return inner_->Exec(sql);
  }
  int Changes() const override { return inner_->Changes(); }
  std::string LastError() const override { return inner_->LastError(); }
  bool InTransaction() const override { return inner_->InTransaction(); }
  bool Begin(TransactionKind kind) override { return inner_->Begin(kind); }
  bool TakeRetryableFailure() override { return retryable_failure.exchange(false) || inner_->TakeRetryableFailure(); }
  bool TryLockSweep() override { return inner_->TryLockSweep(); }
  void UnlockSweep() override { inner_->UnlockSweep(); }
  bool HoldsSweepLock() override { return inner_->HoldsSweepLock(); }

  std::atomic<bool> fail_next_commit{false};
  std::atomic<bool> retryable_failure{false};
  // Asked at each commit (set before use): true fails it.
  std::function<bool()> commit_fails;

 private:
  std::unique_ptr<Database> inner_;
};

}  // namespace nimbora_test
