// open, create, flush, release and fsync: the life of one open file.
//
// The drive commits a written file in Cleanup. close(2) waits for FLUSH, not
// for RELEASE, so Cleanup runs at the first flush (and again at a later flush
// or at release when the open was written or cut since): close returns only
// once the new version is registered (a close after which its process still
// writes the file through another descriptor tells the drive so).
#include <fcntl.h>

#include <cerrno>

#include "platform/dokan/caller_process.h"
#include "platform/dokan/drive_path.h"
#include "platform/dokan/error_map.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"
#include "platform/dokan/open_flags.h"

namespace {
namespace l {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The kernel keeps a file's size from the last listing or stat for the
// attribute timeout, and reads no further than that size, nor seeks to any
// other end: bytes that another client has since made longer would read cut
// short, and a write at the end would land inside them. An open whose pages
// are not kept (its bytes may be others than the kernel saw) so has the
// kernel ask for the attributes again. Only when no other open of the file is
// live, under any name it had (renames carry the opens along): no read or
// write of the file is then waiting for this drive, so dropping its pages
// (which the kernel does at such an open anyway) waits for nothing. Done
// while another open's request waits, it would wait for a page that request
// holds, and the request for the thread doing it.
void ForgetKernelAttributes(const char* path) {
  fuse_context* context = fuse_get_context();
  if (context != nullptr && context->fuse != nullptr) fuse_invalidate_path(context->fuse, path);
}

int OpenFile(const char* path, int flags, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  std::wstring drivePath;
  if (int bad = DrivePathFromFuse(path, &drivePath)) return bad;
  // Nobody else sees the record before it is tracked, so no lock is needed yet.
  auto record = std::make_shared<OpenRecord>();
  BeginOpen(mount, record.get(), drivePath, false);
  // The opener's closes are told from other processes' by thread group
  // (flush): only a file's own opens need it, not the drive's path calls.
  record->opener = CallerProcessId();
  record->info.ProcessId = static_cast<ULONG>(record->opener);
  record->info.WriteToEndOfFile = (flags & O_APPEND) ? 1 : 0;
  const bool mayWrite = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_CREAT)) != 0;
  record->writable = (flags & O_ACCMODE) != O_RDONLY;
  // A writer's pages change under it: only a reader's bytes are worth naming.
  record->info.ContentTagWanted = mayWrite ? 0 : 1;
  record->info.NameExpected = (flags & O_CREAT) == 0 ? 1 : 0;
  int opened = CallSlot(mount, DokanSlot::CreateFile, mount.operations->CreateFile,
                        kSlotNotSupported, drivePath.c_str(), AccessFromFlags(flags), kShareAll,
                        DispositionFromFlags(flags), FILE_ATTRIBUTE_NORMAL, &record->info);
  int result = FuseResultFromDokan(opened);
  // The kernel opens without O_CREAT only a name it holds as existing: a
  // file the drive no longer finds there (another client removed, moved or
  // replaced it since) answers ESTALE, on which the kernel looks the name up
  // again and opens what it finds, or creates it when the caller asked to.
  if (result == -ENOENT && record->info.NameExpected) result = -ESTALE;
  if (result == 0 && record->info.IsDirectory) {
    // A directory reached through open(2) with creating flags.
    CallSlot(mount, DokanSlot::Cleanup, mount.operations->Cleanup, 0, drivePath.c_str(),
             &record->info);
    CallSlot(mount, DokanSlot::CloseFile, mount.operations->CloseFile, 0, drivePath.c_str(),
             &record->info);
    result = -EISDIR;
  }
  if (result != 0) return result;
  TrackOpen(mount, record);
  fi->fh = reinterpret_cast<uint64_t>(record.get());
  bool first = false;
  fi->keep_cache = NoteOpenOfTrackedFile(mount, *record, drivePath, mayWrite, &first) ? 1 : 0;
  if (first && !fi->keep_cache && (flags & O_TRUNC) == 0) ForgetKernelAttributes(path);
  return 0;
}

// Cleanup when this open has something to commit: at its first flush, and
// after later writes. A failed commit stays due, so release tries it again.
int CommitIfDue(MountState& mount, OpenRecord& record) {
  if (record.deleted) {
    // Its name belongs to nobody or to another file now: nothing is
    // registered under it (a commit would bring a deleted file back).
    record.info.DeleteOnClose = 1;
    return 0;
  }
  if (record.closed) return 0;
  if (record.cleaned && !record.dirty) return 0;
  int result = CallSlot(mount, DokanSlot::Cleanup, mount.operations->Cleanup, 0,
                        record.path.c_str(), &record.info);
  record.cleaned = true;
  record.dirty = result < 0;
  return FuseResultFromDokan(result);
}

// Whether a copy of the open's descriptor still writes after this close: the
// closing process, or, when another process closes (a child, one sent the
// descriptor), the process that opened it, holds more descriptors writing the
// file than there are other opens of it for writing, by any process (a
// descriptor it holds may be one it inherited or was sent). A close of one
// of two opens of the file is not such a close: the other open is one the
// drive tells apart, and this one's bytes are its to commit.
bool WriterRemains(const MountState& mount, const OpenRecord& record, pid_t closer, int otherOpens) {
  std::string path;
  if (!FusePathFromDrive(record.path, &path)) return false;
  path = mount.mountPath + path;  // as the kernel names it
  return WritingDescriptorsOf(closer, path) > otherOpens ||
         (closer != record.opener && WritingDescriptorsOf(record.opener, path) > otherOpens);
}

}  // namespace l
}  // namespace

int FUSE::open(const char* path, fuse_file_info* fi) { return l::OpenFile(path, fi->flags, fi); }

int FUSE::create(const char* path, mode_t, fuse_file_info* fi) {
  return l::OpenFile(path, fi->flags | O_CREAT, fi);
}

int FUSE::flush(const char*, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  OpenRecord* record = RecordOf(fi->fh);
  // The process closing its descriptor: a child closing an inherited copy is
  // not the process that opened the file, another thread of the opener is.
  const pid_t closer = CallerProcessId();
  // Counted before the record's lock, which is taken after opensLock.
  const int otherOpens = record->dirty ? OtherWritableOpens(mount, *record) : 0;
  std::lock_guard<std::shared_mutex> guard(record->lock);
  record->info.ProcessId = static_cast<ULONG>(closer);
  // Only a written open's closes need to know it (a few calls on /proc).
  const bool remains = record->dirty && l::WriterRemains(mount, *record, closer, otherOpens);
  record->info.WriterRemains = remains ? 1 : 0;
  const int result = l::CommitIfDue(mount, *record);
  record->info.WriterRemains = 0;
  // The drive may have put off the commit of such a close: the next flush
  // asks again, so that the last writer's close returns only once the bytes
  // are registered.
  if (remains) record->dirty = true;
  return result;
}

int FUSE::release(const char*, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  std::shared_ptr<OpenRecord> record = TakeTrackedOpen(mount, RecordOf(fi->fh));
  if (!record) return 0;
  std::lock_guard<std::shared_mutex> guard(record->lock);
  if (!record->deleted) NoteFileReleased(mount, record->path);
  l::CommitIfDue(mount, *record);
  CallSlot(mount, DokanSlot::CloseFile, mount.operations->CloseFile, 0, record->path.c_str(),
           &record->info);
  record->closed = true;
  return 0;
}

int FUSE::fsync(const char*, int, fuse_file_info* fi) {
  MountState& mount = CurrentMount();
  OpenRecord* record = RecordOf(fi->fh);
  std::lock_guard<std::shared_mutex> guard(record->lock);
  return FuseResultFromDokan(CallSlot(mount, DokanSlot::FlushFileBuffers,
                                      mount.operations->FlushFileBuffers, 0,
                                      record->path.c_str(), &record->info));
}
