// Mounts the memory drive at a fresh temporary directory for one test and
// unmounts it afterwards. A machine where no FUSE mount can be made skips the
// test with a message, except under CI=true, where that is a failure.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/dokan/dokan.h"

class TestMount {
 public:
  explicit TestMount(int threadCount);
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  // Empty when the mount is up; otherwise why it is not.
  const std::string& failure() const { return failure_; }
  const std::string& dir() const { return dir_; }
  std::string At(const std::string& relative) const { return dir_ + "/" + relative; }

  // Unmounts now; returns DokanUnmount's result and, in *mainResult,
  // DokanMain's.
  int Unmount(int* mainResult);

 private:
  std::string dir_;
  std::wstring wideDir_;
  std::string failure_;
  DOKAN_OPTIONS options_{};
  DOKAN_OPERATIONS operations_{};
  std::thread session_;
  std::atomic<bool> ended_{false};
  std::atomic<int> result_{0};
  bool unmounted_ = false;
  unsigned connection_ = 0;  // the kernel's number of the FUSE connection
};

// Closes a descriptor when the test leaves its scope, also on a failed
// assertion: a descriptor left open on the mount would keep it busy.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Fails (CI) or skips (elsewhere) the current test when the mount is not up.
#define REQUIRE_MOUNT(mount)                                                     \
  do {                                                                           \
    if (!(mount).failure().empty()) {                                            \
      if (TestMountMustWork()) FAIL() << "cannot mount: " << (mount).failure();  \
      GTEST_SKIP() << "no FUSE mount possible here: " << (mount).failure();      \
    }                                                                            \
  } while (0)

bool TestMountMustWork();
