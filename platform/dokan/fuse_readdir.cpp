// opendir, readdir and releasedir. A listing is one FindFiles call, made when
// the kernel reads from the start; the kernel then takes it in pieces by
// offset (entry i has offset i + 1). Every entry goes to the kernel with its
// attributes (readdirplus), so listing and then stat-ing each entry costs the
// drive nothing more.
#include <cerrno>
#include <cstring>

#include "platform/dokan/drive_path.h"
#include "platform/dokan/error_map.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"

int FUSE::opendir(const char* path, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  auto record = std::make_shared<OpenRecord>();
  BeginOpen(mount, record.get(), drivePath, true);
  int opened = CallSlot(mount, DokanSlot::OpenDirectory, mount.operations->OpenDirectory,
                        kSlotNotSupported, drivePath.c_str(), &record->info);
  if (opened < 0) return FuseResultFromDokan(opened);
  record->cleaned = true;  // a directory open has nothing to commit
  TrackOpen(mount, record);
  fi->fh = reinterpret_cast<uint64_t>(record.get());
  return 0;
}

int FUSE::readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t offset,
                  fuse_file_info* fi, fuse_readdir_flags) {
  MountState& mount = CurrentMount();
  OpenRecord* record = RecordOf(fi->fh);
  std::lock_guard<std::shared_mutex> guard(record->lock);
  if (offset == 0) {
    std::vector<ListedEntry> entries;
    if (int failed = ListDirectory(mount, *record, &entries)) return failed;
    ListedEntry self{".", {}};
    self.st.st_mode = S_IFDIR | 0755;
    ListedEntry parent{"..", self.st};
    record->listed.clear();
    record->listed.reserve(entries.size() + 2);
    record->listed.push_back(std::move(self));
    record->listed.push_back(std::move(parent));
    for (ListedEntry& entry : entries) record->listed.push_back(std::move(entry));
  }
  for (size_t i = static_cast<size_t>(offset); i < record->listed.size(); ++i) {
    const ListedEntry& entry = record->listed[i];
    auto flags = i < 2 ? static_cast<fuse_fill_dir_flags>(0) : FUSE_FILL_DIR_PLUS;
    if (filler(buffer, entry.name.c_str(), &entry.st, static_cast<off_t>(i + 1), flags) != 0) break;
  }
  return 0;
}

int FUSE::releasedir(const char*, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  std::shared_ptr<OpenRecord> record = TakeTrackedOpen(mount, RecordOf(fi->fh));
  if (!record) return 0;
  std::lock_guard<std::shared_mutex> guard(record->lock);
  CallSlot(mount, DokanSlot::Cleanup, mount.operations->Cleanup, 0, record->path.c_str(),
           &record->info);
  CallSlot(mount, DokanSlot::CloseFile, mount.operations->CloseFile, 0, record->path.c_str(),
           &record->info);
  record->closed = true;
  return 0;
}
