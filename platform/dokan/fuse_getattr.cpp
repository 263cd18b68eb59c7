#include <cerrno>

#include "platform/dokan/drive_path.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"

namespace {
namespace l {

// A file that an open is still writing is described by that open (its local
// copy has the size the writer sees), not by the last registered version.
int StatOfWrittenOpen(MountState& mount, const std::wstring& path, struct stat* st, bool* served) {
  *served = false;
  std::shared_ptr<OpenRecord> record = FindWrittenOpen(mount, path);
  if (!record) return 0;
  std::lock_guard<std::shared_mutex> guard(record->lock);
  if (record->closed || record->deleted || !record->dirty) return 0;
  *served = true;
  return StatOfOpen(mount, *record, st);
}

}  // namespace l
}  // namespace

int FUSE::getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  if (fi != nullptr && fi->fh != 0) {
    OpenRecord* record = RecordOf(fi->fh);
    std::lock_guard<std::shared_mutex> guard(record->lock);
    return StatOfOpen(mount, *record, st);
  }
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  if (IsHiddenOpenName(drivePath)) {
    // An unlinked open file: only its opens know it.
    if (std::shared_ptr<OpenRecord> record = FindHiddenOpen(mount, drivePath)) {
      std::lock_guard<std::shared_mutex> guard(record->lock);
      return StatOfOpen(mount, *record, st);
    }
    if (IsOwnHiddenName(mount, drivePath)) return -ENOENT;
  }
  bool served = false;
  int result = l::StatOfWrittenOpen(mount, drivePath, st, &served);
  if (served) return result;
  return RunPathCall(mount, drivePath, FILE_READ_ATTRIBUTES,
                     [&](OpenRecord& record) { return StatOfOpen(mount, record, st); });
}
