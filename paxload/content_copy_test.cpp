#include "paxload/content_copy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Converts unit by unit without decoding UTF-8, so it is right only for ASCII, which the paths
// here are.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a symbolic link yields its own stamp and not its target's.
LocalFileStamp Stamp(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return StampFromStat(st);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// SHA-1 of "abc", a published test vector.
const uint8_t kAbcDigest[kSha1DigestSize] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                             0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                             0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

class ContentCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/paxload_copy_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    finish_ = root_ + "/finish";
    ASSERT_EQ(mkdir(finish_.c_str(), 0755), 0);
    source_ = root_ + "/abc.txt";
    WriteFile(source_, "abc");
    std::memcpy(digest_, kAbcDigest, kSha1DigestSize);
    ASSERT_TRUE(l_ContentPath(Wide(finish_).c_str(), digest_, &content_));
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }

  // The copy, then its naming: 0, or why either failed; *created: whether a
  // copy was written to take the name.
  int Copy(bool* created) { return CopyFrom(source_, Stamp(source_), created); }
  int CopyFrom(const std::string& source, const LocalFileStamp& stamp, bool* created) {
    std::string privatePath = "not cleared";
    const int error =
        l_Copy2Finish(Wide(source).c_str(), content_.c_str(), finish_.size(), stamp, digest_, &privatePath);
    *created = !privatePath.empty();
    if (error != 0 || privatePath.empty()) return error;
    std::vector<PrivateContent> contents = {PrivateContent{privatePath, content_, false}};
    l_NameContents(Wide(finish_).c_str(), &contents);
    EXPECT_EQ(contents[0].named, contents[0].error == 0);
    return contents[0].error;
  }

  std::string root_, finish_, source_;
  std::wstring content_;
  uint8_t digest_[kSha1DigestSize] = {};  // content_'s digest
};

TEST_F(ContentCopyTest, ContentPathIsLowerCaseHexInThreeLevels) {
  EXPECT_EQ(Narrow(content_),
            finish_ + "/a9/99/3e/a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(content_.size() - finish_.size(), kContentPathTailLength);
}

TEST_F(ContentCopyTest, FinishDirectoryLongerThanTheContentPathAllowsIsRefused) {
  std::wstring path;
  // 4095 - 50 = 4045 characters: with the 50-character tail the path is exactly 4095 long, and one
  // more is refused.
  const std::wstring longest(kMaxFinishDirectoryLength, L'f');
  EXPECT_TRUE(l_ContentPath(longest.c_str(), kAbcDigest, &path));
  EXPECT_EQ(path.size(), 4095u);
  EXPECT_FALSE(l_ContentPath((longest + L"f").c_str(), kAbcDigest, &path));
}

TEST_F(ContentCopyTest, FirstCopyCreatesTheLevelsAndTheWholeContent) {
  bool created = false;
  ASSERT_EQ(Copy(&created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadFile(Narrow(content_)), "abc");
  EXPECT_EQ(Names(finish_ + "/a9/99/3e"), std::vector<std::string>{"a9993e364706816aba3e25717850c26c9cd0d89d"})
      << "no private copy is left behind";
}

// The content name appears only when named, with the bytes flushed first;
// two waiting copies of one content both end as the one content file.
TEST_F(ContentCopyTest, CopiesTakeTheContentNameOnlyWhenNamed) {
  std::vector<PrivateContent> contents(2);
  for (PrivateContent& content : contents) {
    ASSERT_EQ(l_Copy2Finish(Wide(source_).c_str(), content_.c_str(), finish_.size(), Stamp(source_), digest_,
                            &content.privatePath),
              0);
    ASSERT_FALSE(content.privatePath.empty());
    content.contentPath = content_;
  }
  EXPECT_NE(contents[0].privatePath, contents[1].privatePath);
  EXPECT_NE(access(Narrow(content_).c_str(), F_OK), 0) << "named before l_NameContents";
  l_NameContents(Wide(finish_).c_str(), &contents);
  EXPECT_TRUE(contents[0].named);
  EXPECT_TRUE(contents[1].named);
  EXPECT_EQ(ReadFile(Narrow(content_)), "abc");
  EXPECT_EQ(Names(finish_ + "/a9/99/3e"), std::vector<std::string>{"a9993e364706816aba3e25717850c26c9cd0d89d"})
      << "no private copy is left behind";
}

TEST_F(ContentCopyTest, ExistingContentOfItsSizeIsKeptAndADamagedOneReplaced) {
  bool created = true;
  ASSERT_EQ(Copy(&created), 0);
  // A file of the content's size under its name is taken as the content:
  // its bytes are not read again, and it stays as it is.
  WriteFile(Narrow(content_), "xyz");
  ASSERT_EQ(Copy(&created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadFile(Narrow(content_)), "xyz");
  // One of another size is damaged: the copy takes its place.
  WriteFile(Narrow(content_), "stored earlier");
  // The stored file has 14 bytes and the source 3, so a copy is written; the no-replace rename
  // then reports EEXIST, and the differing sizes let the copy be renamed over the file.
  ASSERT_EQ(Copy(&created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadFile(Narrow(content_)), "abc");
}

TEST_F(ContentCopyTest, MissingFinishDirectoryIsNeverCreated) {
  ASSERT_EQ(rmdir(finish_.c_str()), 0);
  bool created = true;
  // The first digest level would go inside the directory that is gone, so the call fails before it
  // opens a private file.
  EXPECT_EQ(Copy(&created), ENOENT);
  EXPECT_FALSE(created);
  EXPECT_NE(access(finish_.c_str(), F_OK), 0);
}

TEST_F(ContentCopyTest, SourceThatChangedSinceItWasHashedIsNotCopied) {
  const LocalFileStamp hashed = Stamp(source_);
  // Rewriting in place keeps the inode too, which leaves the change time to give it away.
  WriteFile(source_, "abd");  // same size, other bytes
  bool created = true;
  EXPECT_EQ(CopyFrom(source_, hashed, &created), kChangedWhileRead);
  EXPECT_NE(access(Narrow(content_).c_str(), F_OK), 0) << "no content under a digest it does not have";
  // The stamp is compared before the digest directories are made, so there is no directory to
  // list.
  EXPECT_TRUE(Names(finish_ + "/a9/99/3e").empty());
}

TEST_F(ContentCopyTest, SymbolicLinkSourceIsNotFollowed) {
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(source_.c_str(), link.c_str()), 0);
  bool created = true;
  // O_NOFOLLOW fails the open before the stamps are compared, so the link's matching stamp does
  // not help.
  EXPECT_EQ(CopyFrom(link, Stamp(source_), &created), ELOOP);
  EXPECT_NE(access(Narrow(content_).c_str(), F_OK), 0);
}

TEST_F(ContentCopyTest, LargeFileIsCopiedByteForByte) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  WriteFile(source_, bytes);
  HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest_);
  ASSERT_TRUE(l_ContentPath(Wide(finish_).c_str(), digest_, &content_));
  bool created = false;
  ASSERT_EQ(Copy(&created), 0);
  EXPECT_EQ(ReadFile(Narrow(content_)), bytes);
}

// A source written to without a change of its stamp (through a shared
// mapping) between its hashing and its copy: the copy does not hash to the
// content name and is removed, whether the name is free, or held and the
// copy made again. Here the source's bytes differ from the hashed "abc"
// from the start, as a large file's do in the middle of the copy.
TEST_F(ContentCopyTest, CopyThatDoesNotHashToItsContentNameIsRemoved) {
  std::string bytes(2 * 1024 * 1024, 'm');
  WriteFile(source_, bytes);
  bool created = true;
  EXPECT_EQ(CopyFrom(source_, Stamp(source_), &created), kChangedWhileRead);
  EXPECT_FALSE(created);
  EXPECT_NE(access(Narrow(content_).c_str(), F_OK), 0) << "no content under a digest it does not have";
  EXPECT_TRUE(Names(finish_ + "/a9/99/3e").empty()) << "the private copy is removed";

  WriteFile(Narrow(content_), "stored earlier");
  std::string privatePath = "not cleared";
  EXPECT_EQ(l_CopyAgain2Finish(Wide(source_).c_str(), content_.c_str(), finish_.size(), Stamp(source_), digest_,
                               &privatePath),
            kChangedWhileRead);
  EXPECT_TRUE(privatePath.empty());
  EXPECT_EQ(ReadFile(Narrow(content_)), "stored earlier");
  EXPECT_EQ(Names(finish_ + "/a9/99/3e"), std::vector<std::string>{"a9993e364706816aba3e25717850c26c9cd0d89d"});

  // The same call with the source's true digest copies it.
  HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest_);
  ASSERT_TRUE(l_ContentPath(Wide(finish_).c_str(), digest_, &content_));
  EXPECT_EQ(CopyFrom(source_, Stamp(source_), &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(ReadFile(Narrow(content_)), bytes);
}

}  // namespace
