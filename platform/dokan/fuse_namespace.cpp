// mkdir, unlink, rmdir and rename: each one drive operation between an
// opening call and Cleanup/CloseFile, and the opens' paths kept in step.
#include <linux/fs.h>

#include <cerrno>

#include "platform/dokan/drive_path.h"
#include "platform/dokan/error_map.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"

namespace {
namespace l {

bool IsNonEmptyDirectory(MountState& mount, const std::wstring& path) {
  int probe = RunPathCall(mount, path, FILE_READ_ATTRIBUTES, [&](OpenRecord& record) {
    if (!record.info.IsDirectory) return 0;
    std::vector<ListedEntry> entries;
    if (ListDirectory(mount, record, &entries) != 0) return 0;
    return entries.empty() ? 0 : -ENOTEMPTY;
  });
  return probe == -ENOTEMPTY;
}

// libfuse hides an open file that is being unlinked (or replaced by a
// rename) by renaming it to a hidden name: for the store that is the delete
// of the file, and its opens live on under the hidden name.
// When the store no longer has the file under that name (another client
// moved, renamed or replaced it meanwhile), the name cannot be opened; the
// delete is still made, without an open of its own, so that the drive's
// opens of the file lose the name too and never register under it again.
int HideUnlinkedOpen(MountState& mount, const std::wstring& path, const std::wstring& hidden) {
  int result = RunPathCall(mount, path, DELETE, [&](OpenRecord& record) {
    if (record.info.IsDirectory) return -EISDIR;
    return FuseResultFromDokan(CallSlot(mount, DokanSlot::DeleteFile, mount.operations->DeleteFile,
                                        0, path.c_str(), &record.info));
  });
  if (result == -ENOENT) {
    OpenRecord none;
    BeginOpen(mount, &none, path, false);
    result = FuseResultFromDokan(CallSlot(mount, DokanSlot::DeleteFile, mount.operations->DeleteFile, 0,
                                          path.c_str(), &none.info));
  }
  if (result != 0) return result;
  ForgetKernelCacheBelow(mount.kernelCache, path);
  MarkOpensDeleted(mount, path);
  NoteHiddenOpens(mount, path, hidden);
  return 0;
}

}  // namespace l
}  // namespace

int FUSE::mkdir(const char* path, mode_t) {
  MountState& mount = CurrentMount();
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  return RunCreateDirectory(mount, drivePath);
}

int FUSE::unlink(const char* path) {
  MountState& mount = CurrentMount();
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  // The last close of an unlinked file: its name went when it was hidden.
  if (IsHiddenOpenName(drivePath) && TakeHiddenName(mount, drivePath)) return 0;
  int result = RunPathCall(mount, drivePath, DELETE, [&](OpenRecord& record) {
    if (record.info.IsDirectory) return -EISDIR;
    return FuseResultFromDokan(CallSlot(mount, DokanSlot::DeleteFile,
                                        mount.operations->DeleteFile, 0, drivePath.c_str(),
                                        &record.info));
  });
  if (result == 0) {
    ForgetKernelCacheBelow(mount.kernelCache, drivePath);
    MarkOpensDeleted(mount, drivePath);
  }
  return result;
}

// The store may accept deleting a directory that still has entries (they go
// to its recycle bin); rmdir(2) must refuse that, so the directory is listed
// first.
int FUSE::rmdir(const char* path) {
  MountState& mount = CurrentMount();
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  return RunPathCall(mount, drivePath, DELETE, [&](OpenRecord& record) {
    if (!record.info.IsDirectory) return -ENOTDIR;
    std::vector<ListedEntry> entries;
    if (int failed = ListDirectory(mount, record, &entries)) return failed;
    if (!entries.empty()) return -ENOTEMPTY;
    return FuseResultFromDokan(CallSlot(mount, DokanSlot::DeleteDirectory,
                                        mount.operations->DeleteDirectory, 0, drivePath.c_str(),
                                        &record.info));
  });
}

int FUSE::rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  MountState& mount = CurrentMount();
  std::wstring fromPath;
  std::wstring toPath;
  if (int bad = DrivePathFromFuse(from, &fromPath)) return bad;
  if (int bad = DrivePathFromFuse(to, &toPath)) return bad;
  if (IsSameOrBelow(toPath, fromPath) && toPath != fromPath) return -EINVAL;
  // libfuse hides an open file that loses its name; a rename of a file
  // open nowhere here to a name of that form is an ordinary rename.
  if (IsHiddenOpenName(toPath) && HasLiveFileOpen(mount, fromPath)) {
    return l::HideUnlinkedOpen(mount, fromPath, toPath);
  }
  BOOL replace = (flags & RENAME_NOREPLACE) ? FALSE : TRUE;
  // A directory with entries is never replaced: rename(2) says ENOTEMPTY.
  if (replace && fromPath != toPath &&
      l::IsNonEmptyDirectory(mount, toPath)) {
    return -ENOTEMPTY;
  }
  int result = RunPathCall(mount, fromPath, DELETE, [&](OpenRecord& record) {
    return FuseResultFromDokan(CallSlot(mount, DokanSlot::MoveFile, mount.operations->MoveFile, 0,
                                        fromPath.c_str(), toPath.c_str(), replace,
                                        &record.info));
  });
  if (result == 0 && fromPath != toPath) {
    ForgetKernelCacheBelow(mount.kernelCache, fromPath);
    ForgetKernelCacheBelow(mount.kernelCache, toPath);
    MarkOpensDeleted(mount, toPath);
    MoveOpenPaths(mount, fromPath, toPath);
  }
  return result;
}
