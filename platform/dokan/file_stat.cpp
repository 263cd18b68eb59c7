/*
 * Translates file metadata between the Windows structures of the drive and the POSIX stat and
 * timespec forms. The two FieldsOf overloads bring both Windows record types to one
 * FileRecordFields, so StatFromFields fills a stat by the same rules whichever source it came
 * from. The time and attribute functions also cover the opposite direction, from POSIX values to
 * Windows ones.
 */
#include "platform/dokan/file_stat.h"

#include <cstring>

namespace {

constexpr int64_t kNanosPerTick = 100;

}  // namespace

timespec TimespecFromFileTime(const FILETIME& time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // For times before 1970 the unsigned difference wraps, and the cast makes it negative. One tick
  // before 1970 gives -1, which ends as tv_sec -1 and tv_nsec 999,999,900.
  int64_t since1970 = static_cast<int64_t>(ticks - FILETIME_UNIX_EPOCH);
  auto perSecond = static_cast<int64_t>(FILETIME_TICKS_PER_SECOND);
  int64_t seconds = since1970 / perSecond;
  int64_t rest = since1970 % perSecond;
  if (rest < 0) {  // round toward minus infinity so tv_nsec stays in [0, 1e9)
    rest += perSecond;
    seconds -= 1;
  }
  timespec result{};
  result.tv_sec = static_cast<time_t>(seconds);
  result.tv_nsec = static_cast<long>(rest * kNanosPerTick);
  return result;
}

FILETIME FileTimeFromTimespec(const timespec& time) {
  auto perSecond = static_cast<int64_t>(FILETIME_TICKS_PER_SECOND);
  auto epochSeconds = static_cast<int64_t>(FILETIME_UNIX_EPOCH / FILETIME_TICKS_PER_SECOND);
  FILETIME result{};
  // Times before the FILETIME epoch can't be represented and become zero.
  if (time.tv_sec < -epochSeconds) return result;
  uint64_t ticks = static_cast<uint64_t>(time.tv_sec + epochSeconds) * perSecond +
                   static_cast<uint64_t>(time.tv_nsec / kNanosPerTick);
  result.dwLowDateTime = static_cast<DWORD>(ticks);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

// Find data carries no link count, so 1 is used.
FileRecordFields FieldsOf(const WIN32_FIND_DATAW& data) {
  return {data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastAccessTime,
          data.ftLastWriteTime, 1};
}

FileRecordFields FieldsOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastAccessTime,
          info.ftLastWriteTime, info.nNumberOfLinks};
}

void StatFromFields(const FileRecordFields& fields, uid_t uid, gid_t gid, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  bool isDirectory = (fields.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool readOnly = (fields.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // A directory's size and blocks stay 0 from the memset.
  if (isDirectory) {
    st->st_mode = S_IFDIR | (readOnly ? 0555 : 0755);
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | (readOnly ? 0444 : 0644);
    st->st_nlink = fields.links;
    uint64_t size = (static_cast<uint64_t>(fields.sizeHigh) << 32) | fields.sizeLow;
    st->st_size = static_cast<off_t>(size);
    // Counted in 512-byte units, rounded up: 513 bytes take 2.
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  }
  st->st_blksize = 4096;
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_atim = TimespecFromFileTime(fields.lastAccess);
  st->st_mtim = TimespecFromFileTime(fields.lastWrite);
  // The fields hold no change time, so the last write stands in.
  st->st_ctim = st->st_mtim;
}

// One write bit of owner, group or others is enough to count as writable, so 0600 later reads back
// as 0644. FILE_ATTRIBUTE_NORMAL is used only when no other attribute is set, which keeps the
// result nonzero.
DWORD AttributesFromMode(mode_t mode, bool isDirectory) {
  DWORD attributes = (mode & 0222) ? 0 : FILE_ATTRIBUTE_READONLY;
  if (isDirectory) return attributes | FILE_ATTRIBUTE_DIRECTORY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}
