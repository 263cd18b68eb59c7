/*
 * Changes a file's size, times, mode and owner. truncate, utimens and chmod each hand one drive
 * call to a shared helper, which runs it on the caller's open under that open's lock, or through a
 * path call when there is no open. Only truncate marks the open dirty, so that a later flush or
 * release commits it. chown makes no drive call and just compares ids.
 */
#include <cerrno>
#include <ctime>

#include "platform/dokan/drive_path.h"
#include "platform/dokan/error_map.h"
#include "platform/dokan/file_stat.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"

namespace {
namespace l {

// Runs operation on the open of fi when there is one, else as a call
// without an open (CreateFile, operation, Cleanup, CloseFile).
int OnOpenOrPath(const char* path, fuse_file_info* fi, DWORD desiredAccess,
                 const std::function<int(MountState&, OpenRecord&)>& operation) {
  MountState& mount = CurrentMount();
  if (fi != nullptr && fi->fh != 0) {
    OpenRecord* record = RecordOf(fi->fh);
    std::lock_guard<std::shared_mutex> guard(record->lock);
    return operation(mount, *record);
  }
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  // desiredAccess counts only here; an existing open keeps the access it was opened with.
  return RunPathCall(mount, drivePath, desiredAccess,
                     [&](OpenRecord& record) { return operation(mount, record); });
}

// UTIME_NOW is a marker in tv_nsec, and tv_sec is then ignored. Callers must filter out UTIME_OMIT
// first, or it would be converted as a count of nanoseconds.
FILETIME FileTimeOf(const timespec& time) {
  if (time.tv_nsec != UTIME_NOW) return FileTimeFromTimespec(time);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FileTimeFromTimespec(now);
}

}  // namespace l
}  // namespace

int FUSE::truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  return l::OnOpenOrPath(path, fi, GENERIC_WRITE, [size](MountState& mount, OpenRecord& record) {
    int result = CallSlot(mount, DokanSlot::SetEndOfFile, mount.operations->SetEndOfFile, 0,
                          record.path.c_str(), static_cast<LONGLONG>(size), &record.info);
    // An earlier flush may already have run Cleanup; without this flag CommitIfDue would skip the
    // new size.
    if (result >= 0) record.dirty = true;
    return FuseResultFromDokan(result);
  });
}

int FUSE::utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  FILETIME access{};
  FILETIME write{};
  // As in the Windows SetFileTime call, a null pointer leaves that time alone: when times[1] holds
  // UTIME_OMIT, writeArg stays null and only the access time is set.
  const FILETIME* accessArg = nullptr;
  const FILETIME* writeArg = nullptr;
  if (times == nullptr || times[0].tv_nsec != UTIME_OMIT) {
    access = l::FileTimeOf(times ? times[0] : timespec{0, UTIME_NOW});
    accessArg = &access;
  }
  if (times == nullptr || times[1].tv_nsec != UTIME_OMIT) {
    write = l::FileTimeOf(times ? times[1] : timespec{0, UTIME_NOW});
    writeArg = &write;
  }
  return l::OnOpenOrPath(path, fi, FILE_WRITE_ATTRIBUTES, [&](MountState& mount, OpenRecord& record) {
    return FuseResultFromDokan(CallSlot(mount, DokanSlot::SetFileTime,
                                        mount.operations->SetFileTime, 0, record.path.c_str(),
                                        nullptr, accessArg, writeArg, &record.info));
  });
}

int FUSE::chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return l::OnOpenOrPath(path, fi, FILE_WRITE_ATTRIBUTES, [mode](MountState& mount, OpenRecord& record) {
    // Of the permission bits only the presence of a write bit survives: 0600 and 0755 both give a
    // file the normal attribute.
    DWORD attributes = AttributesFromMode(mode, record.info.IsDirectory != 0);
    return FuseResultFromDokan(CallSlot(mount, DokanSlot::SetFileAttributes,
                                        mount.operations->SetFileAttributes, 0,
                                        record.path.c_str(), attributes, &record.info));
  });
}

// The store keeps no owners: every entry belongs to the mounting user, so only
// a change to that same owner (what cp -p and tar ask for) succeeds.
int FUSE::chown(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
  MountState& mount = CurrentMount();
  // chown(2) passes -1 for an id that is to stay as it is.
  bool sameUser = uid == static_cast<uid_t>(-1) || uid == mount.uid;
  bool sameGroup = gid == static_cast<gid_t>(-1) || gid == mount.gid;
  return sameUser && sameGroup ? 0 : -EPERM;
}
