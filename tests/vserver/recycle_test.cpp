// The recycle bin against the real server: ShowRecyclebin's listing and
// pages, RestoreFile and RestoreDir back into the old parent or into one the
// request names, their refusals, and another account's identifiers answered
// as missing ones.
#include <chrono>
#include <set>
#include <thread>

#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

using namespace comm_version;

// The index counts entries to skip from the newest, not pages, and files and directories share
// that one sequence: index 1 with num 1 gives the second newest entry alone. The default of 50 is
// far above what a test here deletes, so a plain call sees the whole bin.
cw::Package ShowBinRequest(const std::string& token, int index = 0, int num = 50) {
  cw::Package p;
  p.set_type(cw::PKG_SHOW_RECYCLEBIN);
  auto* r = p.mutable_show_recyclebin();
  r->set_token(token);
  r->set_grp_id(0);
  r->set_index(index);
  r->set_num(num);
  return p;
}

// parent < 0: back into the old parent.
cw::Package RestoreFileRequest(const std::string& token, int64_t file_id, int64_t parent = -1,
                               const std::string& name = "", int64_t deletion = 0) {
  cw::Package p;
  p.set_type(cw::PKG_RESTORE_FILE);
  auto* r = p.mutable_restore_file();
  r->set_token(token);
  r->set_file_id(file_id);
  r->set_grp_id(0);
  // Zero is the root and a valid target, so only a negative parent can mean that none was named.
  // The field then stays unset, which asks for the old parent.
  if (parent >= 0) r->set_new_pdir_id(parent);
  // An empty name is left out of the request, and the entry comes back under the name it had.
  if (!name.empty()) r->set_new_name(name);
  // Left unset, the request names no deletion and restores the file whichever deletion put it in
  // the bin.
  if (deletion != 0) r->set_deletion_action_id(deletion);
  return p;
}

// Follows the same conventions as the file request for parent and name, but has no way to name one
// deletion.
cw::Package RestoreDirRequest(const std::string& token, int64_t dir_id, int64_t parent = -1,
                              const std::string& name = "") {
  cw::Package p;
  p.set_type(cw::PKG_RESTORE_DIR);
  auto* r = p.mutable_restore_dir();
  r->set_token(token);
  r->set_dir_id(dir_id);
  r->set_grp_id(0);
  if (parent >= 0) r->set_new_pdir_id(parent);
  if (!name.empty()) r->set_new_name(name);
  return p;
}

// The helpers send with alice's token, so a test that needs bob's view builds the request itself
// and passes his client to Send.
class RecycleTest : public StoreTest {
 protected:
  // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. After a
  // failure the reply is still returned, and the caller's own checks run on it.
  cw::ReplyShowRecyclebin Bin(int index = 0, int num = 50) {
    cw::Package reply = Send(ShowBinRequest(alice_token_, index, num));
    EXPECT_TRUE(reply.reply_show_recyclebin().is_ok()) << server_.Log();
    return reply.reply_show_recyclebin();
  }
  // The request's type decides which reply is read, and whatever is not a file deletion is read as
  // a directory deletion. A failed ASSERT here leaves only this helper, so the test itself runs
  // on.
  void Delete(const cw::Package& request) {
    cw::Package reply = Send(request);
    ASSERT_TRUE(request.type() == cw::PKG_DEL_FILE ? reply.reply_del_file().is_ok() : reply.reply_del_dir().is_ok());
  }
  // Folds the reply into one number, 0 for success and else the server's error code, so that a
  // test can compare success and each refusal in the same way.
  int RestoreFileCode(int64_t id, int64_t parent = -1, const std::string& name = "", int64_t deletion = 0) {
    cw::ReplyRestoreFile reply = Send(RestoreFileRequest(alice_token_, id, parent, name, deletion)).reply_restore_file();
    return reply.is_ok() ? 0 : reply.err_code();
  }
  int RestoreDirCode(int64_t id, int64_t parent = -1, const std::string& name = "") {
    cw::ReplyRestoreDir reply = Send(RestoreDirRequest(alice_token_, id, parent, name)).reply_restore_dir();
    return reply.is_ok() ? 0 : reply.err_code();
  }
};

TEST_P(RecycleTest, DeletedEntriesAreListedAndRestoredWithTheirVersions) {
  int64_t docs = MakeDir(0, "docs");
  int64_t old_dir = MakeDir(docs, "old");
  int64_t file = PutFile(docs, "a.txt", "one");
  // The same name in the same directory adds a second version to the live file rather than making
  // a new one, so the one identifier covers both contents.
  PutFile(docs, "a.txt", "two!");
  Delete(DelFileRequest(alice_token_, file));
  Delete(DelDirRequest(alice_token_, old_dir));

  cw::ReplyShowRecyclebin bin = Bin();
  // The total counts both kinds together: one file and one directory make 2.
  EXPECT_EQ(bin.total_num(), 2);
  ASSERT_EQ(bin.del_files_size(), 1);
  ASSERT_EQ(bin.del_dirs_size(), 1);
  const cw::FileStruct& f = bin.del_files(0);
  EXPECT_EQ(f.file_id(), file);
  EXPECT_EQ(f.pdir_id(), docs);
  EXPECT_EQ(f.name(), "a.txt");
  // The bin describes the latest version: "two!" has 4 bytes, while "one" had 3.
  EXPECT_EQ(f.size(), 4);
  EXPECT_EQ(f.hash(), Sha1Of("two!"));
  EXPECT_TRUE(f.is_del());
  EXPECT_EQ(bin.del_dirs(0).dir_id(), old_dir);
  EXPECT_EQ(bin.del_dirs(0).pdir_id(), docs);
  EXPECT_TRUE(bin.del_dirs(0).is_del());

  // No parent is named, which works because docs is still live and nothing has taken either name.
  EXPECT_EQ(RestoreFileCode(file), 0);
  EXPECT_EQ(RestoreDirCode(old_dir), 0);
  cw::ReplyListDir listing = List(docs);
  ASSERT_EQ(listing.subfiles_size(), 1);
  EXPECT_EQ(listing.subfiles(0).file_id(), file);
  ASSERT_EQ(listing.subdirs_size(), 1);
  EXPECT_EQ(listing.subdirs(0).dir_id(), old_dir);
  cw::ReplyFileAllVersion versions = Send(FileVersionsRequest(alice_token_, file)).reply_file_all_version();
  ASSERT_EQ(versions.versions_size(), 2);
  EXPECT_FALSE(versions.is_deleted());
  EXPECT_EQ(Bin().total_num(), 0);
  // Restoring twice: the entry is live now.
  EXPECT_EQ(RestoreFileCode(file), ERR_FILE_NOT_BEEN_DELETED);
  EXPECT_EQ(RestoreDirCode(old_dir), ERR_DIR_NOT_BEEN_DELETED);
}

// Four deletions leave three entries, because note.txt and NOTE.txt count as one name when case is
// ignored.
TEST_P(RecycleTest, ANewerDeletionOfTheSameNameReplacesTheOlderAndPagesAreNewestFirst) {
  int64_t first = PutFile(0, "note.txt", "first");
  Delete(DelFileRequest(alice_token_, first));
  int64_t second = PutFile(0, "NOTE.txt", "second");
  // Writing the name of a deleted file makes a new file and does not bring the old one back.
  ASSERT_NE(first, second);
  Delete(DelFileRequest(alice_token_, second));
  int64_t other = PutFile(0, "other.txt", "x");
  Delete(DelFileRequest(alice_token_, other));
  int64_t dir = MakeDir(0, "gone");
  Delete(DelDirRequest(alice_token_, dir));

  cw::ReplyShowRecyclebin all = Bin();
  EXPECT_EQ(all.total_num(), 3);
  std::set<int64_t> ids;
  for (const auto& f : all.del_files()) ids.insert(f.file_id());
  EXPECT_EQ(ids, (std::set<int64_t>{second, other}));

  // Newest first: the directory, then other.txt, then NOTE.txt.
  cw::ReplyShowRecyclebin page = Bin(1, 1);
  // The total covers the whole bin, even when the page holds a single entry.
  EXPECT_EQ(page.total_num(), 3);
  ASSERT_EQ(page.del_files_size(), 1);
  EXPECT_EQ(page.del_files(0).file_id(), other);
  EXPECT_EQ(page.del_dirs_size(), 0);
  cw::ReplyShowRecyclebin head = Bin(0, 1);
  ASSERT_EQ(head.del_dirs_size(), 1);
  EXPECT_EQ(head.del_dirs(0).dir_id(), dir);
  // With three entries the valid indexes are 0 to 2, so index 3 is just past the end and gets an
  // empty page, not an error.
  EXPECT_EQ(Bin(3, 10).del_files_size() + Bin(3, 10).del_dirs_size(), 0);
  // Bob's bin is his own.
  cw::Package bobs = Send(ShowBinRequest(bob_token_), &bob_);
  ASSERT_TRUE(bobs.reply_show_recyclebin().is_ok());
  EXPECT_EQ(bobs.reply_show_recyclebin().total_num(), 0);
}

// A file's history can take in the deleted files that held its name in its
// directory before it (an editor's save by rename, a file removed and made
// again), oldest first; never those of another name or directory.
TEST_P(RecycleTest, AHistoryCanTakeInTheDeletedFilesThatHeldItsNameBefore) {
  int64_t first = PutFile(0, "note.txt", "first");
  Delete(DelFileRequest(alice_token_, first));
  // This file shares the name but not the directory, and other.txt below shares the directory but
  // not the name. Their contents are 19 and 10 bytes long, so either one would show up in the
  // sizes compared at the end.
  int64_t elsewhere = PutFile(MakeDir(0, "d"), "note.txt", "elsewhere, not ours");
  Delete(DelFileRequest(alice_token_, elsewhere));
  int64_t other = PutFile(0, "other.txt", "other name");
  Delete(DelFileRequest(alice_token_, other));
  int64_t second = PutFile(0, "NOTE.txt", "second");
  Delete(DelFileRequest(alice_token_, second));
  int64_t live = PutFile(0, "Note.txt", "live");

  auto sizes = [&](bool earlierHolders) {
    cw::Package request = FileVersionsRequest(alice_token_, live);
    request.mutable_file_all_version_req()->set_earlier_holders(earlierHolders);
    cw::ReplyFileAllVersion reply = Send(request).reply_file_all_version();
    EXPECT_TRUE(reply.is_ok());
    // The reply carries the live file's identifier even when some of its versions come from
    // earlier files.
    EXPECT_EQ(reply.fileid(), live);
    std::vector<int64_t> found;
    for (const auto& version : reply.versions()) found.push_back(version.attr().size());
    return found;
  };
  EXPECT_EQ(sizes(false), (std::vector<int64_t>{4}));
  // Oldest first: "first" has 5 bytes, "second" 6 and "live" 4. The first file counts although the
  // later deletion of NOTE.txt took its place in the bin.
  EXPECT_EQ(sizes(true), (std::vector<int64_t>{5, 6, 4}));
}

// A restore that names the deletion the bin listed restores that one only:
// the file restored and deleted again since (by another client) is another
// bin entry, with other bytes.
TEST_P(RecycleTest, ARestoreNamingADeletionTakesNoLaterDeletionOfTheSameFile) {
  int64_t file = PutFile(0, "x.txt", "old bytes");
  Delete(DelFileRequest(alice_token_, file));
  ASSERT_EQ(Bin().del_files_size(), 1);
  // The action identifier belongs to the deletion, not to the file, so the same file gets another
  // one when it is deleted again.
  const int64_t listed = Bin().del_files(0).action_id();
  EXPECT_EQ(RestoreFileCode(file), 0);
  // The file is live again here, so this adds a version to it, and the next deletion is of the
  // same file identifier.
  PutFile(0, "x.txt", "new bytes, longer");
  Delete(DelFileRequest(alice_token_, file));
  const int64_t later = Bin().del_files(0).action_id();
  ASSERT_NE(later, listed);
  // The target and the new name are both valid, as the next call shows by succeeding with them, so
  // the outdated deletion alone causes this refusal.
  EXPECT_EQ(RestoreFileCode(file, 0, "back.txt", listed), ERR_NO_FILE);
  EXPECT_EQ(RestoreFileCode(file, 0, "back.txt", later), 0);
}

TEST_P(RecycleTest, RestoreIntoANamedParentUnderANewName) {
  int64_t docs = MakeDir(0, "docs");
  int64_t archive = MakeDir(0, "archive");
  int64_t file = PutFile(docs, "a.txt", "keep me");
  Delete(DelFileRequest(alice_token_, file));
  PutFile(docs, "a.txt", "the new a");  // the old place is taken now
  EXPECT_EQ(RestoreFileCode(file), ERR_NAME_CONFLICT);
  const double untouched = List(archive).current_dir().time();
  // The pause puts the restore at a clearly later time, so that the strict comparison below cannot
  // fail on two equal timestamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(RestoreFileCode(file, archive, "a-old.txt"), 0);
  cw::ReplyListDir listing = List(archive);
  EXPECT_GT(listing.current_dir().time(), untouched) << "a restore is a change of its directory";
  ASSERT_EQ(listing.subfiles_size(), 1);
  EXPECT_EQ(listing.subfiles(0).file_id(), file);
  EXPECT_EQ(listing.subfiles(0).name(), "a-old.txt");
  EXPECT_EQ(listing.subfiles(0).hash(), Sha1Of("keep me"));

  int64_t dir = MakeDir(docs, "sub");
  Delete(DelDirRequest(alice_token_, dir));
  EXPECT_EQ(RestoreDirCode(dir, 0, ""), 0);  // into the root, same name
  cw::ReplyListDir root = List(0);
  bool found = false;
  // Both identifier and name must match, since the name alone would not show that this is the
  // directory that was deleted.
  for (const auto& d : root.subdirs()) found = found || (d.dir_id() == dir && d.name() == "sub");
  EXPECT_TRUE(found);
}

TEST_P(RecycleTest, RefusalsAndOtherAccountsIdentifiersAnswerAsMissingOnes) {
  int64_t docs = MakeDir(0, "docs");
  int64_t inner = MakeDir(docs, "inner");
  int64_t file = PutFile(inner, "f.txt", "f");
  int64_t live = PutFile(0, "live.txt", "l");
  // The file goes before its directory, since a directory that holds a live entry is not deleted.
  Delete(DelFileRequest(alice_token_, file));
  Delete(DelDirRequest(alice_token_, inner));
  int64_t clash = MakeDir(0, "clash");
  Delete(DelDirRequest(alice_token_, clash));
  // The name is taken by an entry of the other kind and in other case, and that still has to block
  // the directory's return.
  PutFile(0, "CLASH", "a file now holds the name");

  // Bob's entries, one deleted file and one deleted directory.
  cw::Package bob_dir = Send(CreateDirRequest(bob_token_, 0, "b"), &bob_);
  ASSERT_TRUE(bob_dir.reply_create_directory().is_ok());
  int64_t bob_dir_id = bob_dir.reply_create_directory().dir().dirid();
  ASSERT_TRUE(Send(DelDirRequest(bob_token_, bob_dir_id), &bob_).reply_del_dir().is_ok());

  struct Case {
    const char* what;
    bool is_file;
    int64_t id;
    int64_t parent;
    std::string name;
    int expected;
  };
  // Each case has one fault. Where a parent is named, the file's deleted old parent no longer
  // matters, so the code expected is about the new parent or the new name. The root exists and
  // cannot be in the bin, so it answers as not deleted rather than missing.
  const Case cases[] = {
      {"file under a deleted parent", true, file, -1, "", ERR_PARENT_DIR_HAD_DELETED},
      {"live file", true, live, -1, "", ERR_FILE_NOT_BEEN_DELETED},
      {"missing file", true, 999999, -1, "", ERR_NO_FILE},
      {"missing target parent", true, file, 999999, "", ERR_PARENT_DIR_NOT_EXISTS},
      {"bob's directory as target", true, file, bob_dir_id, "", ERR_PARENT_DIR_NOT_EXISTS},
      {"bad new name", true, file, docs, "a/b", ERR_INVALIDE_NAME},
      {"name held by a live file", false, clash, -1, "", ERR_NAME_CONFLICT},
      {"missing directory", false, 999999, -1, "", ERR_NO_DIR},
      {"bob's directory", false, bob_dir_id, -1, "", ERR_NO_DIR},
      {"the store root", false, 0, -1, "", ERR_DIR_NOT_BEEN_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int code = c.is_file ? RestoreFileCode(c.id, c.parent, c.name) : RestoreDirCode(c.id, c.parent, c.name);
    EXPECT_EQ(code, c.expected);
  }
  // Bob's identifier gives the very reply a missing one gives.
  std::string bobs, missing;
  // Comparing the serialized replies covers each field, so a different text or an echoed
  // identifier would also tell the two apart.
  Send(RestoreDirRequest(alice_token_, bob_dir_id)).reply_restore_dir().SerializeToString(&bobs);
  Send(RestoreDirRequest(alice_token_, 987654)).reply_restore_dir().SerializeToString(&missing);
  EXPECT_EQ(bobs, missing);
  // Bob's directory is still deleted, and the refusals changed nothing.
  EXPECT_EQ(Send(ShowBinRequest(bob_token_), &bob_).reply_show_recyclebin().total_num(), 1);
  // Alice's three are f.txt, inner and clash.
  EXPECT_EQ(Bin().total_num(), 3);

  // Parent first, then the file under it.
  EXPECT_EQ(RestoreDirCode(inner), 0);
  // This same call was refused in the first case above, while inner was still deleted.
  EXPECT_EQ(RestoreFileCode(file), 0);
  EXPECT_EQ(List(inner).subfiles_size(), 1);
}

// Runs each test of the fixture once for each store backend, so an expectation here has to hold on
// all of them.
INSTANTIATE_TEST_SUITE_P(, RecycleTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
