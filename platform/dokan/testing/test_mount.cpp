/*
 * Runs DokanMain on a background thread over the memory drive and polls until the fresh temporary
 * directory shows up as a FUSE file system. Trouble during the start is left in failure_. The
 * destructor unmounts, by force if needed, joins the thread and removes the directory.
 */
#include "platform/dokan/testing/test_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/dokan/testing/memory_drive.h"

namespace {

constexpr long kFuseMagic = 0x65735546;

bool IsFuseMount(const std::string& dir) {
  struct statfs st{};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

void AbortConnection(unsigned connection) {
  const char* control = "/sys/fs/fuse/connections";
  std::string abort = std::string(control) + "/" + std::to_string(connection) + "/abort";
  // The abort file appears only where fusectl is mounted; whether this mount worked shows in the
  // open below.
  if (::access(abort.c_str(), W_OK) != 0) ::mount("fusectl", control, "fusectl", 0, nullptr);
  int fd = ::open(abort.c_str(), O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace

bool TestMountMustWork() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

TestMount::TestMount(int threadCount) {
  char pattern[] = "/tmp/nimbora-mount-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  wideDir_.assign(dir_.begin(), dir_.end());
  MemoryDrive& drive = TheMemoryDrive();
  {
    // The drive is global and outlives each mount, so it is reset to a bare root before the
    // session starts.
    std::lock_guard<std::mutex> guard(drive.lock);
    drive.nodes.clear();
    drive.committed.clear();
    drive.calls.clear();
    drive.nodes[L"\\"] = MemoryNode{true, "", {}};
  }
  options_.Version = 600;
  options_.ThreadCount = static_cast<USHORT>(threadCount);
  options_.Options = DOKAN_OPTION_KEEP_ALIVE;
  options_.MountPoint = wideDir_.c_str();
  operations_ = MemoryDriveOperations();
  session_ = std::thread([this] {
    result_ = DokanMain(&options_, &operations_);
    // Stored after result_, so whoever sees ended_ true reads the final result.
    ended_ = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!IsFuseMount(dir_)) {
    if (ended_) {
      failure_ = "DokanMain returned " + std::to_string(result_.load());
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "the mount did not appear within 10 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct stat st{};
  // The minor device number names the connection's directory under fusectl.
  if (::stat(dir_.c_str(), &st) == 0) connection_ = minor(st.st_dev);
  // Drops the calls caused by mounting and polling.
  drive.ClearCalls();
}

int TestMount::Unmount(int* mainResult) {
  int unmounted = DokanUnmount(wideDir_.c_str());
  // After a failed unmount the session still runs, so joining here could block; the destructor
  // deals with it.
  if (unmounted == 0) {
    session_.join();
    unmounted_ = true;
  }
  if (mainResult) *mainResult = result_;
  return unmounted;
}

TestMount::~TestMount() {
  if (session_.joinable() && !unmounted_) {
    if (!ended_ && DokanUnmount(wideDir_.c_str()) != 0) {
      // Something still holds the mount: detach it and end the connection,
      // so that neither the session nor this process's exit waits on it.
      ::umount2(dir_.c_str(), MNT_DETACH);
      AbortConnection(connection_);
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    session_.join();
  }
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}
