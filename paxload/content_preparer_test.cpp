// Preparing contents: empty files, which leave a fresh buffer without
// storage, on the walk's thread and on the preparing threads; files that are
// not as listed any more, and the reason each gives.
#include "paxload/content_preparer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// SHA-1 of the empty message.
const uint8_t kEmptyDigest[kSha1DigestSize] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                               0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

class ContentPreparerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/paxload_prepare_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    finish_ = root_ + "/finish";
    input_ = root_ + "/input";
    ASSERT_EQ(mkdir(finish_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(input_.c_str(), 0755), 0);
    listing_ = open(input_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(listing_, 0);
  }
  void TearDown() override {
    close(listing_);
    ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  PrepareJob EmptyFile(const std::string& name) { return File(name, ""); }
  PrepareJob File(const std::string& name, const std::string& bytes) {
    const std::string path = input_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return PrepareJob{listing_, name, Wide(path), StampFromStat(st)};
  }

  // The empty content, in place once named (the first file writes a copy to
  // be named; later ones find the content there).
  void ExpectEmptyContent(const PreparedContent& content) {
    ASSERT_TRUE(content.ok);
    EXPECT_EQ(std::vector<uint8_t>(content.digest, content.digest + kSha1DigestSize),
              std::vector<uint8_t>(kEmptyDigest, kEmptyDigest + kSha1DigestSize));
    std::vector<PrivateContent> contents;
    if (!content.privatePath.empty()) contents.push_back(PrivateContent{content.privatePath, content.contentPath});
    l_NameContents(Wide(finish_).c_str(), &contents);
    for (const PrivateContent& named : contents) EXPECT_TRUE(named.named);
    struct stat st;
    ASSERT_EQ(stat(Narrow(content.contentPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }

  std::string root_, finish_, input_;
  int listing_ = -1;
};

TEST_F(ContentPreparerTest, EmptyFileWithABufferThatNeverHeldBytes) {
  std::vector<char> fresh;
  ExpectEmptyContent(l_PrepareContent(EmptyFile("empty"), Wide(finish_).c_str(), finish_.size(), &fresh));
}

// Each preparing thread's first file is empty, so every thread hashes from
// a buffer that never held a byte.
TEST_F(ContentPreparerTest, PreparingThreadsTakeOnlyEmptyFiles) {
  const std::wstring finish = Wide(finish_);
  ContentPreparer preparer(finish.c_str(), finish.size());
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 64; ++i) tickets.push_back(preparer.Submit(EmptyFile("e" + std::to_string(i))));
  preparer.Start();
  for (uint64_t ticket : tickets) ExpectEmptyContent(preparer.Take(ticket));
}

// A file that is not what was listed any more is not prepared, and the
// reason tells the user why; nothing reaches the finish directory.
TEST_F(ContentPreparerTest, AFileNoLongerAsListedGivesItsReason) {
  const std::string small = "small bytes";
  const std::string large(kWholeReadLimit + 1, 'L');
  struct Case {
    const char* name;
    const std::string& bytes;
    const char* change;  // run in the input directory after the listing
    int error;
  } cases[] = {
      {"small-rewritten", small, "printf 'other bytes' > small-rewritten", kChangedWhileRead},
      {"large-rewritten", large, "printf x >> large-rewritten", kChangedWhileRead},
      {"small-removed", small, "rm small-removed", ENOENT},
      {"large-removed", large, "rm large-removed", ENOENT},
      {"small-now-a-link", small, "ln -sf /etc/hostname small-now-a-link", ELOOP},
  };
  std::vector<char> buffer;
  for (const Case& c : cases) {
    const PrepareJob job = File(c.name, c.bytes);
    ASSERT_EQ(system(("cd '" + input_ + "' && " + c.change).c_str()), 0) << c.name;
    const PreparedContent content = l_PrepareContent(job, Wide(finish_).c_str(), finish_.size(), &buffer);
    EXPECT_FALSE(content.ok) << c.name;
    EXPECT_EQ(content.error, c.error) << c.name << ": " << l_FailureText(content.error);
    EXPECT_TRUE(content.privatePath.empty()) << c.name;
  }
  EXPECT_EQ(system(("test -z \"$(find '" + finish_ + "' -type f)\"").c_str()), 0) << "no content was written";
}

}  // namespace
