/*
 * Checks the path spelling and the results of the content check against real files, in a fresh
 * temporary directory for each test.
 */
#include "vserver/content_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "protocol/errcode.pb.h"

namespace {

class ContentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbora-content-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    finish_ = pattern;
    // The explicit length 5 keeps the zero byte, which would otherwise end the string, and the
    // bytes above 0x7f would give wrong digits if shifted as signed values.
    digest_ = std::string("\x3f\xa2\x9c\x00\xff", 5) + std::string(15, '\x01');
  }
  void TearDown() override { std::system(("rm -rf " + finish_).c_str()); }

  // The parent directories are made first, because ofstream creates only the file itself.
  void Place(const std::string& path, const std::string& bytes) {
    std::system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string finish_;
  std::string digest_;
};

TEST_F(ContentCheckTest, PathUsesLowerCaseDigitsInThreeLevels) {
  EXPECT_EQ(ContentFilePath("/f", digest_),
            "/f/3f/a2/9c/3fa29c00ff010101010101010101010101010101");
}

TEST_F(ContentCheckTest, ContentMustExistWithTheDeclaredSize) {
  using namespace comm_version;
  // Nothing has been placed yet, so this has to run before the first Place.
  EXPECT_EQ(CheckContentFile(finish_, digest_, 4), ERR_FILE_NEED_UPLOAD);
  // The upper-case spelling is not the content file.
  std::string path = ContentFilePath(finish_, digest_);
  std::string upper = finish_ + "/3F/A2/9C/3FA29C00FF010101010101010101010101010101";
  Place(upper, "four");
  EXPECT_EQ(CheckContentFile(finish_, digest_, 4), ERR_FILE_NEED_UPLOAD);
  Place(path, "four");
  EXPECT_EQ(CheckContentFile(finish_, digest_, 4), ERR_OK);
  EXPECT_EQ(CheckContentFile(finish_, digest_, 5), ERR_DATA_CORRUPTION);
  EXPECT_EQ(CheckContentFile(finish_, digest_, 3), ERR_DATA_CORRUPTION);
  EXPECT_EQ(CheckContentFile(finish_, digest_, -1), ERR_DATA_ERROR);
  // substr(1) leaves 19 bytes, one short of a digest.
  EXPECT_EQ(CheckContentFile(finish_, digest_.substr(1), 4), ERR_DATA_ERROR);
  // A directory in the content file's place is no content.
  std::string other = std::string(20, '\x22');
  std::system(("mkdir -p " + ContentFilePath(finish_, other)).c_str());
  // The path exists, so only the test for a regular file leads to this result.
  EXPECT_EQ(CheckContentFile(finish_, other, 4096), ERR_FILE_NEED_UPLOAD);
}

}  // namespace
