// DokanMain and DokanUnmount over a libfuse3 session.
//
// A mount ends when its directory is unmounted: the kernel then ends the
// connection and the session loop returns. DokanUnmount therefore only
// unmounts (after a short wait for the releases of files already closed); the
// same happens when a user runs fusermount3 -u.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dokan/dokan.h"
#include "platform/dokan/drive_path.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"
#include "platform/winerror.h"

extern char** environ;

namespace {
namespace l {

constexpr double kDefaultAttrTimeout = 1.0;

// The running mounts of this process: the mount point as given, and the real
// path of its directory; and the state of each, by the same real path.
std::mutex gMountsLock;
std::map<std::string, std::wstring> gMounts;
std::map<std::string, MountState*> gMountStates;

// How long an unmount waits for the releases of closed files to arrive.
constexpr auto kReleaseWait = std::chrono::seconds(2);

// The kernel sends the release of a closed file (or directory) after the
// close has returned. An unmount that came first would drop it: the drive
// would end the open itself, and libfuse would never free what it holds for
// it. So an unmount first waits, a bounded time, until the mount at path has
// no open left.
void WaitForReleases(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(gMountsLock);
      auto found = gMountStates.find(path);
      if (found == gMountStates.end()) return;
      std::lock_guard<std::mutex> opensGuard(found->second->opensLock);
      if (found->second->opens.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double AttrTimeoutSetting() {
  const char* text = std::getenv("NIMBORA_ATTR_TIMEOUT");
  if (text == nullptr || *text == '\0') return kDefaultAttrTimeout;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0) || value > 3600) return kDefaultAttrTimeout;
  return value;
}

bool FuseDeviceUsable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The real path of a mount point given as wide text, or "" when it does not
// name a directory.
std::string RealDirectory(LPCWSTR mountPoint) {
  if (mountPoint == nullptr) return "";
  std::string text;
  if (!Utf8FromWide(mountPoint, std::wcslen(mountPoint), &text) || text.empty()) return "";
  char resolved[PATH_MAX];
  if (::realpath(text.c_str(), resolved) == nullptr) return "";
  struct stat st{};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return resolved;
}

// Mounting over a directory that has entries would hide them.
bool IsEmptyDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  MountState& mount = CurrentMount();
  // Unlinking an open file keeps libfuse's node under a hidden name, so that
  // fstat and other calls on the node still reach the open (with hard_remove
  // they fail with ESTALE). The hidden name never reaches the store: the
  // namespace entry points turn the hiding rename into a delete of the file
  // (fuse_namespace.cpp) and answer the hidden name from the open.
  cfg->hard_remove = 0;
  // Requests on an open file use the open's own path, which stays valid after
  // its name was unlinked; libfuse need not work one out.
  cfg->nullpath_ok = 1;
  cfg->use_ino = 0;
  cfg->entry_timeout = mount.attrTimeout;
  cfg->attr_timeout = mount.attrTimeout;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->direct_io = 0;
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    // Every listing carries attributes, not only a directory's first one.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return &mount;
}

void Destroy(void* privateData) {
  auto* mount = static_cast<MountState*>(privateData);
  OpenRecord record;
  record.mount = mount;
  record.info.DokanContext = reinterpret_cast<ULONG64>(&record);
  record.info.DokanOptions = mount->options;
  CallSlot(*mount, DokanSlot::Unmount, mount->operations->Unmount, 0, &record.info);
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.getattr = FUSE::getattr;
  ops.mkdir = FUSE::mkdir;
  ops.unlink = FUSE::unlink;
  ops.rmdir = FUSE::rmdir;
  ops.rename = FUSE::rename;
  ops.chmod = FUSE::chmod;
  ops.chown = FUSE::chown;
  ops.truncate = FUSE::truncate;
  ops.open = FUSE::open;
  ops.read = FUSE::read;
  ops.write = FUSE::write;
  ops.copy_file_range = FUSE::copy_file_range;
  ops.statfs = FUSE::statfs;
  ops.flush = FUSE::flush;
  ops.release = FUSE::release;
  ops.fsync = FUSE::fsync;
  ops.opendir = FUSE::opendir;
  ops.readdir = FUSE::readdir;
  ops.releasedir = FUSE::releasedir;
  ops.init = Init;
  ops.destroy = Destroy;
  ops.create = FUSE::create;
  ops.utimens = FUSE::utimens;
  return ops;
}

// When NIMBORA_MOUNT_STATS names a file, the number of calls of each
// operation is written there as the mount ends ("CreateFile 12" lines), for
// benchmarks that count what a command cost.
void WriteCallCounts(const MountState& mount) {
  const char* target = std::getenv("NIMBORA_MOUNT_STATS");
  if (target == nullptr || *target == '\0') return;
  FILE* out = std::fopen(target, "w");
  if (out == nullptr) return;
  for (size_t i = 0; i < kDokanSlotCount; ++i) {
    std::fprintf(out, "%s %llu\n", kDokanSlotNames[i],
                 static_cast<unsigned long long>(mount.calls[i].load()));
  }
  std::fclose(out);
}

int RunSession(MountState& mount, const std::string& mountPoint) {
  std::string options = "fsname=nimbora,subtype=nimbora,default_permissions";
  std::vector<char*> argv = {const_cast<char*>("nimbora"), const_cast<char*>("-o"),
                             options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_operations ops = MakeOperations();
  fuse* session = fuse_new(&args, &ops, sizeof(ops), &mount);
  fuse_opt_free_args(&args);
  if (session == nullptr) return DOKAN_DRIVER_INSTALL_ERROR;
  if (fuse_mount(session, mountPoint.c_str()) != 0) {
    fuse_destroy(session);
    return DOKAN_ERROR;
  }
  mount.mountPath = mountPoint;
  {
    std::lock_guard<std::mutex> guard(gMountsLock);
    gMounts[mountPoint] = mount.options->MountPoint;
    gMountStates[mountPoint] = &mount;
  }
  int looped;
  if (mount.options->ThreadCount <= 1) {
    looped = fuse_loop(session);
  } else {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, mount.options->ThreadCount);
    fuse_loop_cfg_set_idle_threads(config, mount.options->ThreadCount);
    looped = fuse_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
  }
  {
    std::lock_guard<std::mutex> guard(gMountsLock);
    gMounts.erase(mountPoint);
    gMountStates.erase(mountPoint);
  }
  EndLeftOpens(mount);
  fuse_unmount(session);
  fuse_destroy(session);
  return looped == 0 ? DOKAN_SUCCESS : DOKAN_ERROR;
}

// Every file open on the mount may hold descriptors of the drive's own (its
// bytes, its stored content): the usual soft limit of 1,024 would refuse
// opens long before the hard limit does, so the soft limit goes up to it.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Unmounts through fusermount3 when this process may not unmount itself.
int UnmountWithHelper(const std::string& mountPoint) {
  const char* argv[] = {"fusermount3", "-u", "--", mountPoint.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                   environ) != 0) {
    return static_cast<int>(ERROR_ACCESS_DENIED);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return static_cast<int>(ERROR_BUSY);
}

}  // namespace l
}  // namespace

int DokanMain(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations) {
  if (options == nullptr || operations == nullptr) return DOKAN_ERROR;
  if (!l::FuseDeviceUsable()) return DOKAN_DRIVER_INSTALL_ERROR;
  std::string mountPoint = l::RealDirectory(options->MountPoint);
  if (mountPoint.empty() || !l::IsEmptyDirectory(mountPoint)) return DOKAN_MOUNT_POINT_ERROR;
  MountState mount;
  mount.options = options;
  mount.operations = operations;
  mount.attrTimeout = l::AttrTimeoutSetting();
  mount.uid = ::getuid();
  mount.gid = ::getgid();
  l::RaiseDescriptorLimit();
  int result = l::RunSession(mount, mountPoint);
  l::WriteCallCounts(mount);
  return result;
}

int DokanUnmount(LPCWSTR mountPoint) {
  if (mountPoint == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
  std::string path;
  {
    // The mount point as DokanMain was given it is found without touching the
    // file system, which would ask the mount itself.
    std::lock_guard<std::mutex> guard(l::gMountsLock);
    for (const auto& [real, given] : l::gMounts) {
      if (given == mountPoint) path = real;
    }
  }
  if (path.empty()) {
    path = l::RealDirectory(mountPoint);
    std::lock_guard<std::mutex> guard(l::gMountsLock);
    if (path.empty() || l::gMounts.count(path) == 0) {
      return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
  }
  l::WaitForReleases(path);
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return 0;
  if (errno == EBUSY) return static_cast<int>(ERROR_BUSY);
  return l::UnmountWithHelper(path);
}
