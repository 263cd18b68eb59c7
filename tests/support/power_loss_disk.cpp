/*
 * Builds an ext4 image, mounts it through a loop device and later mounts a copy of the same image
 * beside it, by running the system's own tools. Mount has to succeed before MountAfterPowerLoss,
 * which copies the live image file without unmounting or syncing it first. Both go through Attach,
 * and the destructor undoes each through Detach. The device and directory members record how far
 * the setup came, so cleanup also works after a step that failed halfway.
 */
#include "tests/support/power_loss_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/vserver_process.h"

namespace nimbora_test {

namespace {

constexpr int kCommandTimeoutMs = 60000;
constexpr off_t kImageBytes = 64 << 20;

// The system program's path, or empty when none of the usual places has it.
std::string SystemProgram(const std::string& name) {
  // The sbin directories are searched by full path, so the tools are found even when the caller's
  // PATH leaves them out.
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a system program; true when it exits 0. *error gets its output
// otherwise.
bool RunSystem(const TempDir& work, const std::string& name, const std::vector<std::string>& args,
               std::string* out, std::string* error) {
  const std::string path = SystemProgram(name);
  if (path.empty()) {
    *error = "no " + name + " here";
    return false;
  }
  const std::string out_file = work.Sub("command.out");
  const std::string err_file = work.Sub("command.err");
  // RunProgram appends to its output files, so leftovers of the previous command must go first.
  // Otherwise Attach would read an old device name along with the new one.
  RemoveTree(out_file);
  RemoveTree(err_file);
  const int code = RunProgram(path, args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "", out_file, err_file,
                              kCommandTimeoutMs);
  if (out) *out = ReadFileBytes(out_file);
  if (code == 0) return true;
  *error = name + " exited " + std::to_string(code) + ": " + ReadFileBytes(err_file);
  return false;
}

// Copies the image through the page cache, where the loop device's writes
// are: what the device holds at this moment.
bool CopyImage(const std::string& from, const std::string& to, std::string* error) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    // A read of 0 is the end of the image and counts as success; a negative result is an error.
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write(out, buffer.data(), static_cast<size_t>(got)) == got;
  }
  if (!ok) *error = "copying the image failed: " + std::string(strerror(errno));
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

}  // namespace

bool PowerLossDiskMustWork() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

PowerLossDisk::PowerLossDisk() = default;

// Unmounting happens here in the body, before the member work_ is destroyed and removes the
// directory that holds the images and mount points.
PowerLossDisk::~PowerLossDisk() {
  Detach(after_dir_, &after_device_);
  Detach(live_dir_, &live_device_);
}

bool PowerLossDisk::Attach(const std::string& image, const std::string& dir, const std::string& options,
                           std::string* device, std::string* error) {
  std::string out;
  // losetup picks a free device and prints its name with a newline, such as "/dev/loop3\n". The
  // line end is trimmed before the name is passed to mount.
  if (!RunSystem(work_, "losetup", {"--find", "--show", image}, &out, error)) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  *device = out;
  if (!MakeDirs(dir)) {
    *error = "cannot make " + dir;
    return false;
  }
  return RunSystem(work_, "mount", {"-t", "ext4", "-o", options, *device, dir}, nullptr, error);
}

void PowerLossDisk::Detach(const std::string& dir, std::string* device) {
  // An empty name means nothing was attached or it was detached already, so a second call does
  // nothing.
  if (device->empty()) return;
  std::string ignored;
  // The lazy unmount (-l) is the fallback when the plain one fails, for example because a file is
  // still open there. Errors are dropped, and the device is detached in either case.
  RunSystem(work_, "umount", {dir}, nullptr, &ignored) ||
      RunSystem(work_, "umount", {"-l", dir}, nullptr, &ignored);
  RunSystem(work_, "losetup", {"--detach", *device}, nullptr, &ignored);
  device->clear();
}

bool PowerLossDisk::Mount(std::string* error) {
  if (geteuid() != 0) {
    *error = "mounting a loop device needs root";
    return false;
  }
  if (access("/dev/loop-control", R_OK | W_OK) != 0) {
    *error = "no usable /dev/loop-control here";
    return false;
  }
  const std::string image = work_.Sub("live.img");
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate gives the file its full 64 MiB length without writing data, so the image starts out
  // sparse.
  bool sized = fd >= 0 && ftruncate(fd, kImageBytes) == 0;
  if (fd >= 0) close(fd);
  if (!sized) {
    *error = "cannot make the image " + image;
    return false;
  }
  // mkfs.ext4 needs -F because the target is a regular file and not a block device.
  if (!RunSystem(work_, "mkfs.ext4", {"-q", "-F", image}, nullptr, error)) return false;
  // Attach stores the device name before it mounts, so after a failed mount the destructor still
  // has a device to detach. live_dir_ is set only on success and thereby marks a mounted disk.
  if (!Attach(image, work_.Sub("live"), "commit=60", &live_device_, error)) return false;
  live_dir_ = work_.Sub("live");
  return true;
}

bool PowerLossDisk::MountAfterPowerLoss(std::string* error) {
  if (live_dir_.empty() || !after_dir_.empty()) {
    *error = "the live file system is not mounted, or the copy was made already";
    return false;
  }
  const std::string image = work_.Sub("after-loss.img");
  if (!CopyImage(work_.Sub("live.img"), image, error)) return false;
  if (!Attach(image, work_.Sub("after-loss"), "rw", &after_device_, error)) return false;
  after_dir_ = work_.Sub("after-loss");
  return true;
}

}  // namespace nimbora_test
