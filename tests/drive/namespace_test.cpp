// Namespace changes against the real version server: directories and one-way
// roots, deletes, and every rename and move case with its cache effects.
#include <string>
#include <vector>

#include "svr_src/drive_operations.h"
#include "svr_src/id_cache.h"
#include "tests/drive/drive_fixture.h"
#include "tests/support/content_file.h"

namespace drive_test {
namespace {

// Each operation helper runs one drive call on an Open of its own, closes it and returns the
// result of the operation, not that of the close. Dir and File read the id caches, while
// ServerDir, ServerFile and ServerListing ask the server, so a test can compare the two sides
// after a change.
class NamespaceTest : public DriveTest {
 protected:
  int Move(const std::wstring& from, const std::wstring& to, bool replace = false) {
    Open open;
    int result = SyncMoveFile(from.c_str(), to.c_str(), replace ? TRUE : FALSE, &open.info);
    // Closed under the old path, the one the operation was started with, even when the move
    // succeeded.
    SyncCloseFile(from.c_str(), &open.info);
    return result;
  }
  int DeleteFile(const std::wstring& path) {
    Open open;
    int result = SyncDeleteFile(path.c_str(), &open.info);
    SyncCloseFile(path.c_str(), &open.info);
    return result;
  }
  int DeleteDirectory(const std::wstring& path) {
    Open open;
    int result = SyncDeleteDirectory(path.c_str(), &open.info);
    SyncCloseFile(path.c_str(), &open.info);
    return result;
  }
  // Returns the cached ids of a directory that should be known. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value. The ids start at -7 because 0 is a real id,
  // that of the server's top directory.
  DirIds Dir(const wchar_t* path) {
    DirIds ids{-7, -7};
    EXPECT_TRUE(LookupDirIds(path, &ids)) << testing::PrintToString(std::wstring(path));
    return ids;
  }
  // The counterpart of Dir for files.
  FileIds File(const wchar_t* path) {
    FileIds ids{-7, -7, -7};
    EXPECT_TRUE(LookupFileIds(path, &ids)) << testing::PrintToString(std::wstring(path));
    return ids;
  }
};

TEST_F(NamespaceTest, CreateDirectoryAndOnewayRoot) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\New"), 0);
  comm_web2vs::DirStruct made;
  ASSERT_TRUE(ServerDir(DirIds{0, 0}, "New", &made));
  // Bit 2 of special_type marks a one-way root, so an ordinary directory must not have it.
  EXPECT_EQ(made.special_type() & 2, 0);
  // Looked up in lower case although created as "New": the cache finds names in any case.
  EXPECT_EQ(Dir(L"\\sync\\new").dir_id, made.dir_id());

  ASSERT_EQ(MakeDirectory(L"\\oneway\\Drop"), 0);
  comm_web2vs::DirStruct drop;
  // One-way roots live in the server's top directory too, next to the entries of \sync; the bit
  // checked below is what tells them apart.
  ASSERT_TRUE(ServerDir(DirIds{0, 0}, "Drop", &drop));
  EXPECT_EQ(drop.special_type() & 2, 2) << "a one-way root";
  EXPECT_EQ(Dir(L"\\oneway\\Drop").dir_id, drop.dir_id());

  ASSERT_EQ(MakeDirectory(L"\\sync\\New\\Inner"), 0);
  comm_web2vs::DirStruct inner;
  // Uses the cached ids of New to ask the server, which shows that Inner was made below it and not
  // at the top.
  EXPECT_TRUE(ServerDir(Dir(L"\\sync\\New"), "Inner", &inner));

  ASSERT_EQ(CreateNew(L"\\sync\\file"), 0);
  struct Case {
    const wchar_t* path;
    int expected;
  };
  // The place is judged as well as the name: the root and its children are protected (-5), an
  // existing file or directory in any case blocks the name (-183), a missing parent gives -3, and
  // a forbidden character or an empty last part gives -123.
  const std::vector<Case> cases = {
      {L"\\", -5},           {L"\\sync", -5},           {L"\\newtop", -5},
      {L"\\sync\\New", -183}, {L"\\sync\\NEW", -183},    {L"\\sync\\file", -183},
      {L"\\sync\\a:b", -123}, {L"\\sync\\none\\x", -3}, {L"\\sync\\", -123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeDirectory(c.path), c.expected) << testing::PrintToString(std::wstring(c.path));
  }
  // New and Drop. Inner lies one level down, "file" is not a directory, and none of the refused
  // calls added anything.
  EXPECT_EQ(ServerListing(DirIds{0, 0}).subdirs_size(), 2);
}

TEST_F(NamespaceTest, DeletesGoToTheServerAndLeaveTheCache) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\d"), 0);
  ASSERT_EQ(MakeDirectory(L"\\oneway\\Drop"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\d\\f.txt"), 0);

  EXPECT_EQ(DeleteFile(L"\\sync\\d\\f.txt"), 0);
  EXPECT_FALSE(IsKnownFile(L"\\sync\\d\\f.txt"));
  comm_web2vs::FileStruct file;
  // The parent is still known at this point; deleting a file takes just that file out of the
  // cache.
  EXPECT_FALSE(ServerFile(Dir(L"\\sync\\d"), "f.txt", &file));

  // The directory is empty by now, since its one file was deleted above.
  EXPECT_EQ(DeleteDirectory(L"\\sync\\d"), 0);
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\d"));
  EXPECT_EQ(DeleteDirectory(L"\\oneway\\Drop"), 0) << "one-way roots may be deleted";
  EXPECT_EQ(ServerListing(DirIds{0, 0}).subdirs_size(), 0);

  struct Case {
    bool directory;
    const wchar_t* path;
    int expected;
  };
  // A missing file gives -2 and a missing directory -3. Deleting a file at \oneway\Drop is refused
  // with -5 although Drop is already gone, so the position of the path decides before the entry is
  // looked for.
  const std::vector<Case> cases = {
      {false, L"\\sync", -5},          {false, L"\\oneway\\Drop", -5}, {false, L"\\x", -5},
      {false, L"\\sync\\gone", -2},    {true, L"\\", -5},              {true, L"\\sync", -5},
      {true, L"\\oneway", -5},         {true, L"\\sync\\gone", -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.directory ? DeleteDirectory(c.path) : DeleteFile(c.path), c.expected)
        << testing::PrintToString(std::wstring(c.path));
  }
}

TEST_F(NamespaceTest, RenameInPlaceKeepsTheIds) {
  ASSERT_EQ(CreateNew(L"\\sync\\a.txt"), 0);
  // Taken before the rename, because the old path is no longer known afterwards.
  FileIds before = File(L"\\sync\\a.txt");
  ASSERT_EQ(Move(L"\\sync\\a.txt", L"\\sync\\b.txt"), 0);
  EXPECT_FALSE(IsKnownFile(L"\\sync\\a.txt"));
  FileIds after = File(L"\\sync\\b.txt");
  EXPECT_EQ(after.file_id, before.file_id);
  EXPECT_EQ(after.pdir_id, before.pdir_id);
  comm_web2vs::FileStruct file;
  EXPECT_TRUE(ServerFile(DirIds{0, 0}, "b.txt", &file));
  EXPECT_FALSE(ServerFile(DirIds{0, 0}, "a.txt", &file));

  // A directory's children leave its old path with it; under the new path
  // they are found by listing it. A new directory of the old name is empty,
  // and deleting in it never touches the moved files.
  ASSERT_EQ(MakeDirectory(L"\\sync\\a"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\a\\f.txt"), 0);
  // Kept to show below that the same directory stands under the new path and was not made anew.
  DirIds dir = Dir(L"\\sync\\a");
  ASSERT_EQ(Move(L"\\sync\\a", L"\\sync\\b"), 0);
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\a"));
  EXPECT_EQ(Dir(L"\\sync\\b").dir_id, dir.dir_id);
  // If this entry stayed cached, a new directory called a would seem to hold the file that moved
  // away.
  EXPECT_FALSE(IsKnownFile(L"\\sync\\a\\f.txt"));
  // The read resolves the file by listing b, which puts it into the cache. The check on the next
  // line depends on this having run first.
  EXPECT_EQ(ReadAll(L"\\sync\\b\\f.txt"), "");
  EXPECT_TRUE(IsKnownFile(L"\\sync\\b\\f.txt"));
  ASSERT_EQ(MakeDirectory(L"\\sync\\a"), 0);
  Open open;
  // Accepts any failure, since what matters is that the old child does not show up in the new,
  // empty directory.
  EXPECT_LT(Create(open, L"\\sync\\a\\f.txt", OPEN_EXISTING), 0);
  Finish(open, L"\\sync\\a\\f.txt");
  EXPECT_TRUE(IsKnownFile(L"\\sync\\b\\f.txt"));

  // Same path: nothing to do.
  EXPECT_EQ(Move(L"\\sync\\b.txt", L"\\sync\\b.txt"), 0);
}

TEST_F(NamespaceTest, MovesTakeTheServersIds) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\d1"), 0);
  ASSERT_EQ(MakeDirectory(L"\\sync\\d2"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\d1\\f.txt"), 0);
  ASSERT_EQ(WriteAt(L"\\sync\\d1\\f.txt", "moving", 0), 0);

  ASSERT_EQ(Move(L"\\sync\\d1\\f.txt", L"\\sync\\d2\\f.txt"), 0);
  EXPECT_FALSE(IsKnownFile(L"\\sync\\d1\\f.txt"));
  FileIds moved = File(L"\\sync\\d2\\f.txt");
  EXPECT_EQ(moved.pdir_id, Dir(L"\\sync\\d2").dir_id);
  EXPECT_EQ(ReadAll(L"\\sync\\d2\\f.txt"), "moving");

  // A directory, with a new name, into another directory.
  ASSERT_EQ(Move(L"\\sync\\d1", L"\\sync\\d2\\sub"), 0);
  EXPECT_FALSE(IsKnownDirectory(L"\\sync\\d1"));
  comm_web2vs::DirStruct sub;
  ASSERT_TRUE(ServerDir(Dir(L"\\sync\\d2"), "sub", &sub));
  EXPECT_EQ(Dir(L"\\sync\\d2\\sub").dir_id, sub.dir_id());

  // A directory never becomes a one-way root by a move (the store would only
  // rename it): that is another device, and mv copies.
  ASSERT_EQ(MakeDirectory(L"\\sync\\d3"), 0);
  EXPECT_EQ(Move(L"\\sync\\d3", L"\\oneway\\d3"), -17);
  EXPECT_TRUE(IsKnownDirectory(L"\\sync\\d3"));
  EXPECT_FALSE(IsKnownDirectory(L"\\oneway\\d3"));
}

// Changes by paths whose entries another client changed since this drive
// listed them (the other client's requests go round the drive's caches): an
// entry moved away is not followed, and its path answers as missing; a name
// that now holds another entry (a save that replaced the file) is changed
// as that entry, as a change by name would be on one disk.
TEST_F(NamespaceTest, ChangesFollowNamesNotEntriesOthersMoved) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\d"), 0);
  ASSERT_EQ(MakeDirectory(L"\\sync\\d\\moved"), 0);
  ASSERT_EQ(MakeDirectory(L"\\sync\\d\\e"), 0);
  for (const wchar_t* name : {L"\\sync\\d\\f", L"\\sync\\d\\r", L"\\sync\\d\\y", L"\\sync\\d\\z"}) {
    ASSERT_EQ(WriteAt(name, "old", 0, CREATE_NEW), 0);
  }
  const DirIds d = Dir(L"\\sync\\d");
  const DirIds moved = Dir(L"\\sync\\d\\moved");
  FileIds ignored;
  DirIds ignoredDir;
  // The other client: f and e into moved/, r renamed to a, and y and z
  // replaced by saves (a new file renamed over each).
  ASSERT_EQ(req_move_file(File(L"\\sync\\d\\f"), moved, L"f", &ignored), 0);
  ASSERT_EQ(req_move_dir(Dir(L"\\sync\\d\\e"), moved, L"e", &ignoredDir), 0);
  ASSERT_EQ(req_rename_file(File(L"\\sync\\d\\r"), L"a"), 0);
  const std::string digest = nimbora_test::PlaceContent(finish_, "new");
  for (const wchar_t* name : {L"y", L"z"}) {
    FileIds saved;
    ASSERT_EQ(req_update_file(d, L".save", 3, reinterpret_cast<const unsigned char*>(digest.data()), &saved), 0);
    ASSERT_EQ(req_move_file(saved, d, name, &ignored), 0);
  }
  comm_web2vs::FileStruct y;
  ASSERT_TRUE(ServerFile(d, "y", &y));

  comm_web2vs::FileStruct file;
  // The replaced names first (a listing after a refusal would show this drive
  // the new entries): y is renamed and z deleted as the entries they hold now.
  EXPECT_EQ(Move(L"\\sync\\d\\y", L"\\sync\\d\\w"), 0);
  ASSERT_TRUE(ServerFile(d, "w", &file));
  EXPECT_EQ(file.file_id(), y.file_id());
  EXPECT_EQ(DeleteFile(L"\\sync\\d\\z"), 0);
  EXPECT_FALSE(ServerFile(d, "z", &file));

  EXPECT_EQ(DeleteFile(L"\\sync\\d\\f"), -2);
  EXPECT_EQ(DeleteDirectory(L"\\sync\\d\\e"), -3);
  EXPECT_EQ(Move(L"\\sync\\d\\r", L"\\sync\\d\\b"), -2);
  comm_web2vs::DirStruct dir;
  EXPECT_TRUE(ServerFile(moved, "f", &file));
  EXPECT_TRUE(ServerDir(moved, "e", &dir));
  EXPECT_TRUE(ServerFile(d, "a", &file));
  EXPECT_FALSE(ServerFile(d, "b", &file));
}

TEST_F(NamespaceTest, RefusedMovesLeaveServerAndCachesAlone) {
  ASSERT_EQ(MakeDirectory(L"\\sync\\dir"), 0);
  ASSERT_EQ(MakeDirectory(L"\\sync\\other"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\a.txt"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\b.txt"), 0);
  ASSERT_EQ(CreateNew(L"\\sync\\dir\\c.txt"), 0);

  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    bool replace;
    int expected;
  };
  // Protected places give -5 at either end of the move. Permission to replace does not help when
  // one side is a file and the other a directory. A missing source gives -2 both for a rename in
  // place and for a move elsewhere, and a missing target directory gives -3.
  const std::vector<Case> cases = {
      {L"\\", L"\\sync\\x", false, -5},
      {L"\\sync\\a.txt", L"\\", false, -5},
      {L"\\sync\\a.txt", L"\\top", false, -5},
      {L"\\sync", L"\\sync\\x", false, -5},
      {L"\\oneway", L"\\sync\\x", false, -5},
      {L"\\sync\\a.txt", L"\\oneway\\x", false, -5},
      {L"\\sync\\a.txt", L"\\sync\\bad?", false, -123},
      {L"\\sync\\a.txt", L"\\sync\\b.txt", false, -183},
      {L"\\sync\\a.txt", L"\\sync\\dir", true, -183},     // file onto a directory
      {L"\\sync\\dir", L"\\sync\\a.txt", true, -183},     // directory onto a file
      {L"\\sync\\dir", L"\\sync\\other", false, -183},
      {L"\\sync\\a.txt", L"\\sync\\nowhere\\a.txt", false, -3},
      {L"\\sync\\missing", L"\\sync\\other\\m", false, -2},
      {L"\\sync\\missing", L"\\sync\\m2", false, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Move(c.from, c.to, c.replace), c.expected)
        << testing::PrintToString(std::wstring(c.from)) << " -> "
        << testing::PrintToString(std::wstring(c.to));
  }
  EXPECT_TRUE(IsKnownFile(L"\\sync\\a.txt"));
  EXPECT_TRUE(IsKnownDirectory(L"\\sync\\dir"));
  comm_web2vs::FileStruct file;
  // The server is asked as well, since a refused move could leave the cache right and still have
  // changed the store.
  EXPECT_TRUE(ServerFile(DirIds{0, 0}, "a.txt", &file));
  EXPECT_TRUE(ServerFile(DirIds{0, 0}, "b.txt", &file));

  // A change of case only renames the entry itself, so a move that may not
  // replace anything still takes it.
  EXPECT_EQ(Move(L"\\sync\\a.txt", L"\\sync\\A.txt", false), 0);
  EXPECT_TRUE(ServerFile(DirIds{0, 0}, "A.txt", &file));
  // The server lookup tells case apart, so this shows that the stored name really changed.
  EXPECT_FALSE(ServerFile(DirIds{0, 0}, "a.txt", &file));
}

}  // namespace
}  // namespace drive_test
