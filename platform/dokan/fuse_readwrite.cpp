// read, write and copy_file_range on open files. The kernel takes a short
// count as the end of the file, so a read or write is repeated until it is
// complete or the drive gives nothing more. A copy the drive cannot make
// without moving bytes answers EOPNOTSUPP, and the kernel or the program
// copies through read and write.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "platform/dokan/error_map.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"

namespace {
namespace l {

DWORD ChunkOf(size_t remaining) {
  return static_cast<DWORD>(std::min<size_t>(remaining, 0x40000000));
}

// Clears the open's appending for one write from the page cache, and
// gives it back when the write ends.
class AppendingUnlessPageWrite {
 public:
  AppendingUnlessPageWrite(DOKAN_FILE_INFO* info, bool pageWrite) : info_(info), appending_(info->WriteToEndOfFile) {
    if (pageWrite) info_->WriteToEndOfFile = 0;
  }
  AppendingUnlessPageWrite(const AppendingUnlessPageWrite&) = delete;
  AppendingUnlessPageWrite& operator=(const AppendingUnlessPageWrite&) = delete;
  ~AppendingUnlessPageWrite() { info_->WriteToEndOfFile = appending_; }

 private:
  DOKAN_FILE_INFO* info_;
  const UCHAR appending_;
};

}  // namespace l
}  // namespace

int FUSE::read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  OpenRecord* record = RecordOf(fi->fh);
  // Reads of one open run side by side: the drive's ReadFile only reads the
  // open's state, and the path cannot change while the lock is held.
  std::shared_lock<std::shared_mutex> guard(record->lock);
  size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    int result = CallSlot(mount, DokanSlot::ReadFile, mount.operations->ReadFile, 0,
                          record->path.c_str(), static_cast<LPVOID>(buffer + done),
                          l::ChunkOf(size - done), &got, static_cast<LONGLONG>(offset + done),
                          &record->info);
    if (result < 0) return done > 0 ? static_cast<int>(done) : FuseResultFromDokan(result);
    if (got == 0) break;
    done += std::min<size_t>(got, size - done);
  }
  return static_cast<int>(done);
}

ssize_t FUSE::copy_file_range(const char*, fuse_file_info* fiIn, off_t offsetIn, const char*,
                              fuse_file_info* fiOut, off_t offsetOut, size_t size, int flags) {
  MountState& mount = CurrentMount();
  OpenRecord* source = RecordOf(fiIn->fh);
  OpenRecord* target = RecordOf(fiOut->fh);
  // One open copying onto itself goes through reads and writes.
  if (flags != 0 || source == target) return -EOPNOTSUPP;
  std::scoped_lock guards(source->lock, target->lock);
  LONGLONG copied = 0;
  int result = CallSlot(mount, DokanSlot::CopyFileRange, mount.operations->CopyFileRange,
                        kSlotNotSupported, source->path.c_str(), static_cast<LONGLONG>(offsetIn),
                        target->path.c_str(), static_cast<LONGLONG>(offsetOut),
                        static_cast<LONGLONG>(std::min<size_t>(size, SSIZE_MAX)), &copied,
                        &source->info, &target->info);
  if (result < 0) return FuseResultFromDokan(result);
  if (copied > 0) target->dirty = true;
  return static_cast<ssize_t>(copied);
}

int FUSE::write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  OpenRecord* record = RecordOf(fi->fh);
  std::lock_guard<std::shared_mutex> guard(record->lock);
  // The kernel writes a shared mapping's dirty pages back through any open of
  // the file that may write, an appending one too: those bytes go where
  // their page is, and only a write(2) of an appending open to the end.
  l::AppendingUnlessPageWrite appending(&record->info, fi->writepage != 0);
  size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    int result = CallSlot(mount, DokanSlot::WriteFile, mount.operations->WriteFile, 0,
                          record->path.c_str(), static_cast<LPCVOID>(buffer + done),
                          l::ChunkOf(size - done), &put, static_cast<LONGLONG>(offset + done),
                          &record->info);
    if (result < 0) return done > 0 ? static_cast<int>(done) : FuseResultFromDokan(result);
    if (put == 0) return done > 0 ? static_cast<int>(done) : -EIO;
    record->dirty = true;
    done += std::min<size_t>(put, size - done);
  }
  return static_cast<int>(done);
}
