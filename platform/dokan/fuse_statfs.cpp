// statfs: the volume queries, asked on an open of the drive's root as a
// Windows program's free-space query opens it.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "platform/dokan/error_map.h"
#include "platform/dokan/fuse_ops.h"
#include "platform/dokan/mount_state.h"

namespace {
namespace l {

constexpr unsigned long kBlockSize = 4096;
constexpr unsigned long kLongestName = 255;

}  // namespace l
}  // namespace

int FUSE::statfs(const char*, struct statvfs* st) {
  MountState& mount = CurrentMount();
  return RunPathCall(mount, L"\\", FILE_READ_ATTRIBUTES, [&](OpenRecord& record) {
    ULONGLONG available = 0;
    ULONGLONG total = 0;
    ULONGLONG totalFree = 0;
    int result = CallSlot(mount, DokanSlot::GetDiskFreeSpace, mount.operations->GetDiskFreeSpace,
                          0, &available, &total, &totalFree, &record.info);
    if (result < 0) return FuseResultFromDokan(result);
    // Buffer sizes are passed as Dokan passes them: in bytes of 16-bit units,
    // twice the number of characters the buffer holds.
    WCHAR volumeName[MAX_PATH + 1] = {};
    WCHAR systemName[MAX_PATH + 1] = {};
    DWORD serial = 0;
    DWORD longestName = l::kLongestName;
    DWORD systemFlags = 0;
    CallSlot(mount, DokanSlot::GetVolumeInformation, mount.operations->GetVolumeInformation, 0,
             volumeName, static_cast<DWORD>(MAX_PATH * 2), &serial, &longestName, &systemFlags,
             systemName, static_cast<DWORD>(MAX_PATH * 2), &record.info);
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = l::kBlockSize;
    st->f_frsize = l::kBlockSize;
    st->f_blocks = total / l::kBlockSize;
    st->f_bfree = std::min(totalFree, total) / l::kBlockSize;
    st->f_bavail = std::min(available, total) / l::kBlockSize;
    st->f_fsid = serial;
    st->f_namemax = std::min<unsigned long>(longestName ? longestName : l::kLongestName,
                                            l::kLongestName);
    return 0;
  });
}
