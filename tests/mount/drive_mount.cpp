/*
 * Runs the drive program as a child process and watches its mount from outside. Start spawns it
 * and polls the directory until statfs reports a FUSE filesystem; Stop signals it, collects its
 * exit code and kills it if it does not end; Detach removes a mount that is left over. pid_ ties
 * these together: it is positive only while there is a child still to be collected. RunShell works
 * without a drive and gathers a script's output through temporary files.
 */
#include "tests/mount/drive_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/temp_dir.h"

namespace nimbora_test {
namespace {

constexpr long kFuseMagic = 0x65735546;
constexpr int kMountTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 30000;

// A plain directory answers statfs as well, so success alone proves nothing and the type decides.
// The directory must not already lie on a FUSE filesystem, or Start would take it for mounted at
// once.
bool IsFuseMount(const std::string& dir) {
  struct statfs st{};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

std::vector<std::string> BaseEnvironment() {
  return {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C.UTF-8", "HOME=/tmp"};
}

}  // namespace

std::string DriveExecutable() { return NIMBORA_DRIVE_PATH; }

// Only the exact text "true" counts; CI=1 does not.
bool MountMustWork() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// The script sees only the base environment and vars as set here, so one that uses $M needs an
// "M=..." entry. The output is read before scratch goes out of scope.
int RunShell(const std::string& script, const std::vector<std::string>& vars, std::string* out, std::string* err,
             int timeout_ms) {
  TempDir scratch("nimbora-sh");
  std::string outFile = scratch.Sub("out");
  std::string errFile = scratch.Sub("err");
  std::vector<std::string> env = BaseEnvironment();
  env.insert(env.end(), vars.begin(), vars.end());
  int code = RunProgram("/bin/sh", {"-c", script}, env, "", outFile, errFile, timeout_ms);
  if (out) *out = ReadFileBytes(outFile);
  if (err) *err = ReadFileBytes(errFile);
  return code;
}

// The server is kept by reference and must outlive this object. The body uses the members because
// the parameters have already been moved from.
DriveMount::DriveMount(const VServerProcess& server, std::string account, std::string password, std::string dir,
                       std::string work, int threadCount)
    : server_(server),
      account_(std::move(account)),
      password_(std::move(password)),
      dir_(std::move(dir)),
      work_(std::move(work)),
      threadCount_(threadCount) {
  MakeDirs(dir_);
  MakeDirs(work_ + "/tmp");
}

// Detach runs even without a child, since a drive that ended by itself may have left its mount.
DriveMount::~DriveMount() {
  if (pid_ > 0) Stop();
  Detach();
}

bool DriveMount::Start(std::string* error) {
  ++starts_;
  std::vector<std::string> env = BaseEnvironment();
  // The password goes through the environment, never the command line.
  env.push_back("NIMBORA_PASSWORD=" + password_);
  env.insert(env.end(), env_.begin(), env_.end());
  std::vector<std::string> args = {"/f", server_.finish_dir(), "/t", work_ + "/tmp", "/l", dir_,
                                   "/s", serverAddresses_, "/p", std::to_string(serverPort_ != 0 ? serverPort_ : server_.port()), "/u", account_,
                                   "/h", std::to_string(threadCount_)};
  pid_ = SpawnProgram(DriveExecutable(), args, env, work_ + "/drive.out", work_ + "/drive.err");
  if (pid_ <= 0) {
    if (error) *error = "cannot start " + DriveExecutable();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMountTimeoutMs);
  while (!IsFuseMount(dir_)) {
    // A timeout of 0 only polls. Once the exit code is collected the pid may be reused, so it is
    // cleared to keep Stop from signalling another process.
    if (std::optional<int> code = WaitForExit(pid_, 0)) {
      pid_ = -1;
      if (error) *error = "the drive ended with " + std::to_string(*code) + ": " + Errors();
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The 20 s in the text repeats kMountTimeoutMs; change both together.
      if (error) *error = "no mount within 20 s: " + Errors();
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int DriveMount::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  std::optional<int> code = WaitForExit(pid_, kStopTimeoutMs);
  // The second wait collects the killed child. Both waits together can take twice kStopTimeoutMs,
  // 60 s.
  if (!code) {
    ::kill(pid_, SIGKILL);
    WaitForExit(pid_, kStopTimeoutMs);
  }
  pid_ = -1;
  if (!code) Detach();
  return code ? *code : -1;
}

std::string DriveMount::Errors() const { return ReadFileBytes(work_ + "/drive.err"); }

void DriveMount::Detach() {
  // A drive that was killed leaves its mount behind, answering nothing.
  struct statfs st{};
  int result = ::statfs(dir_.c_str(), &st);
  // errno is read straight after statfs, before another call can change it. ENOTCONN is what a
  // FUSE mount gives once its process is gone.
  bool dangling = result != 0 && errno == ENOTCONN;
  // MNT_DETACH takes the mount out of the tree even while files on it are still open, where a
  // plain unmount would fail as busy.
  if (dangling || (result == 0 && st.f_type == kFuseMagic)) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace nimbora_test
