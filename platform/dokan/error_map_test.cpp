#include "platform/dokan/error_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

namespace {

struct ErrorCase {
  int dokanResult;
  int fuseResult;
};

TEST(ErrorMapTest, DriveResultsBecomeNegatedErrno) {
  const ErrorCase cases[] = {
      {0, 0},
      {183, 0},  // an existing file opened by a creating disposition is a success
      {-2, -ENOENT},         {-3, -ENOENT},         {-5, -EACCES},
      {-80, -EEXIST},        {-183, -EEXIST},       {-87, -EINVAL},
      {-123, -EINVAL},       {-122, -ERANGE},       {-206, -ENAMETOOLONG},
      {-1450, -EIO},         {-1, -EIO},            {-6, -EBADF},
      {-145, -ENOTEMPTY},    {-112, -ENOSPC},       {-32, -EBUSY},
      {-267, -ENOTDIR},      {-50, -EOPNOTSUPP},    {-17, -EXDEV},
      // Codes with no closer meaning, and values no Windows code has.
      {-9999, -EIO},         {INT_MIN, -EIO},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(FuseResultFromDokan(c.dokanResult), c.fuseResult) << c.dokanResult;
  }
}

TEST(ErrorMapTest, NoCodeMapsToSuccess) {
  for (uint32_t code = 0; code < 20000; ++code) {
    ASSERT_GT(ErrnoFromWinError(code), 0) << code;
  }
}

}  // namespace
