// The open-file table: one record per file whatever the spelling of its
// path, records that follow renames of the file or of a directory above it
// (and only those), and unlinked records that no new open finds.
#include "svr_src/open_file.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenFileTable, OneRecordPerFileFollowingRenamesAndUnlinks) {
  OpenFilePtr a = AcquireOpenFile(L"\\sync\\d\\a.txt");
  EXPECT_EQ(AcquireOpenFile(L"\\SYNC\\D\\A.TXT"), a) << "the same file in another case";
  OpenFilePtr sibling = AcquireOpenFile(L"\\sync\\dx\\b.txt");
  OpenFilePtr outside = AcquireOpenFile(L"\\sync\\d.txt");

  MoveOpenFiles(L"\\sync\\d", L"\\sync\\e");
  EXPECT_EQ(OpenFilePath(*a), L"\\sync\\e\\a.txt");
  EXPECT_EQ(OpenFilePath(*sibling), L"\\sync\\dx\\b.txt") << "a name sharing the prefix stays";
  EXPECT_EQ(OpenFilePath(*outside), L"\\sync\\d.txt");
  EXPECT_EQ(FindOpenFile(L"\\sync\\e\\a.txt"), a);
  EXPECT_EQ(FindOpenFile(L"\\sync\\d\\a.txt"), nullptr);
  EXPECT_EQ(OpenFilesIn(L"\\sync\\e"), std::vector<OpenFilePtr>{a});

  UnlinkOpenFile(L"\\sync\\e\\a.txt");
  EXPECT_TRUE(IsOpenFileUnlinked(*a));
  OpenFilePtr fresh = AcquireOpenFile(L"\\sync\\e\\a.txt");
  EXPECT_NE(fresh, a) << "a new file of the old name is another file";

  EXPECT_FALSE(ReleaseOpenFile(a));
  EXPECT_TRUE(ReleaseOpenFile(a));
  for (const OpenFilePtr& file : {sibling, outside, fresh}) EXPECT_TRUE(ReleaseOpenFile(file));
  EXPECT_EQ(OpenFileCount(), 0u);
}

}  // namespace
