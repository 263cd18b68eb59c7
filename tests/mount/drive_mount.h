// The real drive program `nimbora` mounted for a test or a benchmark: started
// against a running version server with its own temporary and mount
// directories, waited for until the mount is up, stopped with a signal as a
// user stops it. The destructor never leaves a mount behind (a drive that
// did not stop is killed and its mount detached). Every wait is bounded.
// One DriveMount belongs to one thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/vserver_process.h"

namespace nimbora_test {

// The path of the built drive program.
std::string DriveExecutable();

// True when CI=true: a mount that cannot be made fails there instead of
// skipping.
bool MountMustWork();

// In a test or its SetUp: without a usable /dev/fuse the test fails in CI
// and is skipped elsewhere.
#define NIMBORA_SKIP_WITHOUT_FUSE()                                                \
  do {                                                                             \
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {                                 \
      if (::nimbora_test::MountMustWork()) FAIL() << "/dev/fuse is not usable";   \
      GTEST_SKIP() << "no usable /dev/fuse here";                                  \
    }                                                                              \
  } while (false)

// Runs `script` with /bin/sh; $M is the mount directory and every name in
// vars is set as given. Returns the exit code (-1 when it could not run or
// took longer than timeout_ms); *out and *err receive what it printed.
int RunShell(const std::string& script, const std::vector<std::string>& vars, std::string* out = nullptr,
             std::string* err = nullptr, int timeout_ms = 120000);

class DriveMount {
 public:
  // dir: the mount directory (made when missing); work: where the drive's
  // temporary directory and output files go.
  DriveMount(const VServerProcess& server, std::string account, std::string password, std::string dir,
             std::string work, int threadCount);
  DriveMount(const DriveMount&) = delete;
  DriveMount& operator=(const DriveMount&) = delete;
  ~DriveMount();

  // Starts the drive and waits (at most 20 s) for the mount. False with the
  // reason in *error when the drive ended or the mount did not appear.
  bool Start(std::string* error);
  // Sends signal (SIGINT by default) and waits at most 30 s for the drive to
  // end. Returns its exit code, or -1 when it did not end (it is then killed).
  int Stop(int signal = 2);

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string At(const std::string& relative) const { return dir_ + "/" + relative; }
  // What the drive wrote to standard error so far.
  std::string Errors() const;
  // Extra environment for the drive ("NAME=VALUE").
  void AddEnv(const std::string& entry) { env_.push_back(entry); }
  // Talks to this loopback port instead of the server's own (a relay in front
  // of it); used by the next Start.
  void SetServerPort(uint16_t port) { serverPort_ = port; }
  // The drive's server address: one loopback address or a comma-separated
  // list of them (servers of one store on one port); 127.0.0.1 by default.
  void SetServerAddresses(std::string addresses) { serverAddresses_ = std::move(addresses); }

 private:
  void Detach();

  const VServerProcess& server_;
  std::string account_;
  std::string password_;
  std::string dir_;
  std::string work_;
  int threadCount_;
  uint16_t serverPort_ = 0;  // 0: the server's own
  std::string serverAddresses_ = "127.0.0.1";
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace nimbora_test
