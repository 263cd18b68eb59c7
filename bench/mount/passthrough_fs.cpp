// The reference for the mount benchmarks: a plain FUSE file system that passes
// every call to a local directory, built on the same libfuse interface and
// with the same settings as the drive's mount (its number of worker threads,
// one-second attribute caching, listings with attributes), so that the
// difference measured is the drive's own work.
//
// Usage: mount_passthrough_fs SOURCE_DIR MOUNT_DIR [THREADS]
// Runs until MOUNT_DIR is unmounted (fusermount3 -u).
#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set once in main before the loop starts and only read afterwards, so worker threads share it
// without a lock.
std::string gSource;

// FUSE paths start with a slash, so plain joining works: "/srv/a" and "/x/y" give "/srv/a/x/y".
std::string Local(const char* path) { return gSource + path; }

// Handlers report errors as negated errno, so call this straight after the failing call, before
// anything else can change errno.
int Fail() { return -errno; }

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->hard_remove = 1;
  // The path may now be null for calls on an open handle; such handlers must work from fi->fh, as
  // Read, Write and ReadDir do.
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  // Failed lookups are not cached, so a name created after a miss is seen at once.
  cfg->negative_timeout = 0;
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    // With the adaptive mode cleared, the kernel asks for attributes with every listing instead of
    // choosing per call.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  // The descriptor still answers after the file is unlinked; lstat reports a symbolic link itself,
  // not its target.
  int result = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(Local(path).c_str(), st);
  return result == 0 ? 0 : Fail();
}

int OpenDir(const char* path, fuse_file_info* fi) {
  DIR* dir = ::opendir(Local(path).c_str());
  if (dir == nullptr) return Fail();
  // The handle carries the DIR pointer until ReleaseDir closes it; ReadDir casts it back.
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

int ReadDir(const char*, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
            fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  // A nonzero offset is a telldir value that an earlier call passed to filler, so a long listing
  // resumes where its last buffer ended.
  if (offset == 0) ::rewinddir(dir);
  else ::seekdir(dir, offset);
  while (dirent* entry = ::readdir(dir)) {
    struct stat st{};
    // An entry removed since readdir returned it is left out, and the listing goes on.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto flags = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0
                     ? static_cast<fuse_fill_dir_flags>(0)
                     : FUSE_FILL_DIR_PLUS;
    // telldir here already points past this entry. A nonzero result means the buffer is full and
    // the entry was not taken, so the next call reads it again.
    if (filler(buffer, entry->d_name, &st, ::telldir(dir), flags) != 0) break;
  }
  return 0;
}

int ReleaseDir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  int fd = ::open(Local(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return Fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = ::open(Local(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return Fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  // Positional reads leave the descriptor's offset alone, so threads can share one handle; at end
  // of file the result is 0.
  ssize_t got = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return got < 0 ? Fail() : static_cast<int>(got);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t put = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return put < 0 ? Fail() : static_cast<int>(put);
}

int Release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  // An open handle comes first, since the path may be null then.
  int result = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(Local(path).c_str(), size);
  return result == 0 ? 0 : Fail();
}

int Unlink(const char* path) { return ::unlink(Local(path).c_str()) == 0 ? 0 : Fail(); }
int Mkdir(const char* path, mode_t mode) { return ::mkdir(Local(path).c_str(), mode) == 0 ? 0 : Fail(); }
int Rmdir(const char* path) { return ::rmdir(Local(path).c_str()) == 0 ? 0 : Fail(); }

int StatFs(const char* path, struct statvfs* st) {
  return ::statvfs(Local(path).c_str(), st) == 0 ? 0 : Fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR MOUNT_DIR [THREADS]\n", argv[0]);
    return 2;
  }
  char resolved[PATH_MAX];
  if (::realpath(argv[1], resolved) == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  gSource = resolved;
  // Operations left null are answered by libfuse itself; rename, for one, fails with ENOSYS.
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.release = Release;
  ops.truncate = Truncate;
  ops.unlink = Unlink;
  ops.mkdir = Mkdir;
  ops.rmdir = Rmdir;
  ops.statfs = StatFs;
  // default_permissions has the kernel check access from the reported modes, as no handler here
  // does.
  std::vector<char*> args = {argv[0], const_cast<char*>("-o"),
                             const_cast<char*>("fsname=passthrough,default_permissions")};
  fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  fuse* session = fuse_new(&fuseArgs, &ops, sizeof(ops), nullptr);
  if (session == nullptr) return 1;
  if (fuse_mount(session, argv[2]) != 0) {
    fuse_destroy(session);
    return 1;
  }
  // As many worker threads as the drive it is compared with.
  int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  int result;
  // A THREADS value that is not a number becomes 0 through atoi and takes this single-threaded
  // loop too.
  if (threads <= 1) {
    result = fuse_loop(session);
  } else {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(threads));
    // Allowing as many idle threads as the maximum keeps workers alive between bursts, so thread
    // creation does not recur during measurements.
    fuse_loop_cfg_set_idle_threads(config, static_cast<unsigned>(threads));
    result = fuse_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
  }
  fuse_unmount(session);
  fuse_destroy(session);
  return result == 0 ? 0 : 1;
}
