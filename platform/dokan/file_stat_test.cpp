/*
 * Checks the conversions against worked values: times both ways, file records to stat fields, and
 * modes to attributes. The tests need no mount and share nothing, so their order is free. The
 * record test refills one stat buffer, so a size left over from the file would show in the
 * directory's checks.
 */
#include "platform/dokan/file_stat.h"

#include <gtest/gtest.h>

namespace {

FILETIME FromTicks(uint64_t ticks) {
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

struct TimeCase {
  uint64_t ticks;
  time_t seconds;
  long nanos;
};

TEST(FileStatTest, FileTimesBecomeUnixTimesAndBack) {
  // One tick is 100 ns, so a single tick past the epoch gives 100 nanoseconds. Tick 0 lies in
  // 1601, 11644473600 seconds before 1970.
  const TimeCase cases[] = {
      {FILETIME_UNIX_EPOCH, 0, 0},
      {FILETIME_UNIX_EPOCH + 1, 0, 100},
      // 2012-01-01 00:00:00 UTC, the drive's reference time
      {129698496000000000ULL, 1325376000, 0},
      // Half a second before 1970: the nanoseconds stay in range.
      {FILETIME_UNIX_EPOCH - 5000000, -1, 500000000},
      {0, -11644473600, 0},
  };
  for (const TimeCase& c : cases) {
    timespec time = TimespecFromFileTime(FromTicks(c.ticks));
    EXPECT_EQ(time.tv_sec, c.seconds) << c.ticks;
    EXPECT_EQ(time.tv_nsec, c.nanos) << c.ticks;
    FILETIME back = FileTimeFromTimespec(time);
    EXPECT_EQ((static_cast<uint64_t>(back.dwHighDateTime) << 32) | back.dwLowDateTime, c.ticks);
  }
  // One second before tick 0 would need a negative count, so both halves must come back zero.
  FILETIME before1601 = FileTimeFromTimespec({-11644473601, 0});
  EXPECT_EQ(before1601.dwLowDateTime | before1601.dwHighDateTime, 0u);
}

TEST(FileStatTest, RecordsBecomeStatFields) {
  BY_HANDLE_FILE_INFORMATION file{};
  file.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  file.nFileSizeHigh = 1;
  file.nFileSizeLow = 705032704;  // 5000000000 bytes
  struct stat st{};
  StatFromFields(FieldsOf(file), 1000, 1001, &st);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 5000000000);
  // 5000000000 / 512, as st_blocks counts 512-byte units.
  EXPECT_EQ(st.st_blocks, 9765625);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);

  WIN32_FIND_DATAW folder{};
  // With a second attribute set, the kind must come from testing the directory bit, not from
  // comparing the whole value.
  folder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM;
  folder.nFileSizeLow = 4096;
  StatFromFields(FieldsOf(folder), 0, 0, &st);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_size, 0);

  file.dwFileAttributes = FILE_ATTRIBUTE_READONLY;
  StatFromFields(FieldsOf(file), 0, 0, &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(FileStatTest, ModesBecomeAttributes) {
  EXPECT_EQ(AttributesFromMode(0644, false), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(AttributesFromMode(0444, false), FILE_ATTRIBUTE_READONLY);
  // One write bit is enough to stay writable, even with no read bit.
  EXPECT_EQ(AttributesFromMode(0200, false), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(AttributesFromMode(0755, true), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(AttributesFromMode(0555, true), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
}

}  // namespace
