// The FUSE entry points of the mount, one file per operation or small family.
// Each turns one kernel request into the drive operations Dokan would call and
// returns 0 (or a byte count) or a negated errno.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse.h>

namespace FUSE {

// fuse_getattr.cpp
int getattr(const char* path, struct stat* st, fuse_file_info* fi);
// fuse_setattr.cpp
int truncate(const char* path, off_t size, fuse_file_info* fi);
int utimens(const char* path, const timespec times[2], fuse_file_info* fi);
int chmod(const char* path, mode_t mode, fuse_file_info* fi);
int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
// fuse_open.cpp
int open(const char* path, fuse_file_info* fi);
int create(const char* path, mode_t mode, fuse_file_info* fi);
int flush(const char* path, fuse_file_info* fi);
int release(const char* path, fuse_file_info* fi);
int fsync(const char* path, int datasync, fuse_file_info* fi);
// fuse_readwrite.cpp
int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
ssize_t copy_file_range(const char* pathIn, fuse_file_info* fiIn, off_t offsetIn,
                        const char* pathOut, fuse_file_info* fiOut, off_t offsetOut, size_t size,
                        int flags);
int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
// fuse_readdir.cpp
int opendir(const char* path, fuse_file_info* fi);
int readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
            fuse_file_info* fi, fuse_readdir_flags flags);
int releasedir(const char* path, fuse_file_info* fi);
// fuse_namespace.cpp
int mkdir(const char* path, mode_t mode);
int unlink(const char* path);
int rmdir(const char* path);
int rename(const char* from, const char* to, unsigned int flags);
// fuse_statfs.cpp
int statfs(const char* path, struct statvfs* st);

}  // namespace FUSE
