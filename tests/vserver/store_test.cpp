// The store requests against the real server: listing, versions, creating,
// renaming, moving, deleting and the recycle bin, the used size, one account
// against another, and refused names and contents.
#include <iterator>
#include <set>

#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

using namespace comm_version;

// Collecting into a set makes a comparison independent of the order in which the server lists
// entries. It also folds repeated names into one, so a test that cares about duplicates has to
// check the size of the repeated field as well.
std::set<std::string> Names(const google::protobuf::RepeatedPtrField<cw::DirStruct>& dirs) {
  std::set<std::string> names;
  for (const auto& dir : dirs) names.insert(dir.name());
  return names;
}

// The element type of the listing's field picks the overload. The strings compare byte by byte, so
// "a.txt" and "A.TXT" stay distinct here although the store treats them as the same name.
std::set<std::string> Names(const google::protobuf::RepeatedPtrField<cw::FileStruct>& files) {
  std::set<std::string> names;
  for (const auto& file : files) names.insert(file.name());
  return names;
}

TEST_P(StoreTest, ListingShowsEntriesWithTheFieldsTheDriveReads) {
  int64_t docs = MakeDir(0, "docs");
  int64_t file = PutFile(0, "a.txt", "hello");
  cw::Package oneway = Send(CreateOnewayRequest(alice_token_, "drop"));
  ASSERT_TRUE(oneway.reply_create_oneway_root().is_ok());
  // A reference into the reply, so oneway has to outlive the loop further down that compares
  // identifiers with drop.
  const cw::DirStruct& drop = oneway.reply_create_oneway_root().dir_info();
  EXPECT_EQ(drop.pdir_id(), 0);
  // Masks out one bit and tolerates others; the listing check below is stricter and wants exactly
  // 2 for this directory and 0 for the plain one.
  EXPECT_EQ(drop.special_type() & 2, 2);

  cw::ReplyListDir root = List(0);
  EXPECT_EQ(root.current_dir().dir_id(), 0);
  EXPECT_FALSE(root.current_dir().is_del());
  // Stops the test on a wrong count, since the loop below would pass without checking anything if
  // the listing were empty.
  ASSERT_EQ(root.subdirs_size(), 2);
  for (const auto& dir : root.subdirs()) {
    EXPECT_EQ(dir.grp_id(), 0);
    EXPECT_EQ(dir.grp_root(), 0);
    EXPECT_EQ(dir.pdir_id(), 0);
    // A lower bound, because the test does not know the exact moment of creation. A time left at
    // zero fails it.
    EXPECT_GT(dir.time(), 1.6e9);
    EXPECT_EQ(dir.special_type(), dir.name() == "drop" ? 2 : 0);
    EXPECT_EQ(dir.dir_id(), dir.name() == "drop" ? drop.dir_id() : docs);
  }
  ASSERT_EQ(root.subfiles_size(), 1);
  const cw::FileStruct& f = root.subfiles(0);
  EXPECT_EQ(f.file_id(), file);
  EXPECT_EQ(f.pdir_id(), 0);
  EXPECT_EQ(f.size(), 5);
  EXPECT_EQ(f.hash(), Sha1Of("hello"));
  EXPECT_EQ(f.name(), "a.txt");

  // Option 0 gives the directory's own record only.
  cw::Package status = Send(ListDirRequest(alice_token_, docs, 0));
  ASSERT_TRUE(status.reply_list_dir().is_ok());
  EXPECT_EQ(status.reply_list_dir().current_dir().dir_id(), docs);
  EXPECT_EQ(status.reply_list_dir().current_dir().name(), "docs");
  EXPECT_EQ(status.reply_list_dir().subdirs_size() + status.reply_list_dir().subfiles_size(), 0);
  // docs has no entries in any case, so the root is the telling example: the full listing above
  // had two subdirectories, and option 0 must show none of them.
  cw::Package root_status = Send(ListDirRequest(alice_token_, 0, 0));
  EXPECT_EQ(root_status.reply_list_dir().subdirs_size(), 0);
}

TEST_P(StoreTest, VersionsAccumulateOldestFirstAndTheLatestIsListed) {
  int64_t docs = MakeDir(0, "docs");
  int64_t id = PutFile(docs, "report.txt", "v1");
  // Getting the same identifier back is what shows that the second put added a version to the
  // existing file instead of making a new entry.
  EXPECT_EQ(PutFile(docs, "report.txt", "version 2"), id);
  EXPECT_EQ(PutFile(docs, "REPORT.TXT", "third!"), id);  // names compare without case

  cw::Package reply = Send(FileVersionsRequest(alice_token_, id));
  const cw::ReplyFileAllVersion& versions = reply.reply_file_all_version();
  ASSERT_TRUE(versions.is_ok());
  EXPECT_EQ(versions.pdirid(), docs);
  EXPECT_FALSE(versions.is_deleted());
  // The file keeps the spelling it was created with, although the last put named it REPORT.TXT.
  EXPECT_EQ(versions.filename(), "report.txt");
  ASSERT_EQ(versions.versions_size(), 3);
  const char* contents[] = {"v1", "version 2", "third!"};
  for (int i = 0; i < 3; ++i) {
    // Version codes count from 1 while the index counts from 0, so the entry at index 0 must be
    // version 1, holding the oldest content. The three sizes are 2, 9 and 6 bytes.
    EXPECT_EQ(versions.versions(i).vercode(), i + 1);
    EXPECT_EQ(versions.versions(i).attr().size(), static_cast<int64_t>(std::string(contents[i]).size()));
    EXPECT_EQ(versions.versions(i).attr().hash(), Sha1Of(contents[i]));
  }
  cw::ReplyListDir listing = List(docs);
  ASSERT_EQ(listing.subfiles_size(), 1);
  // 6 is the length of "third!", so the listing describes the newest content and not the first or
  // the largest one.
  EXPECT_EQ(listing.subfiles(0).size(), 6);
  EXPECT_EQ(listing.subfiles(0).version(), 3);
}

TEST_P(StoreTest, UpdateFileChecksTheContentFile) {
  // The content is exactly 12 bytes long, so the sizes 11 and 13 in the table miss it by one on
  // either side while the digest stays right.
  std::string digest = PlaceContent(server_.finish_dir(), "twelve bytes");
  struct Case {
    const char* what;
    int64_t size;
    std::string digest;
    int err;
  } cases[] = {
      {"missing content", 3, Sha1Of("not placed"), ERR_FILE_NEED_UPLOAD},
      {"size too small", 11, digest, ERR_DATA_CORRUPTION},
      {"size too large", 13, digest, ERR_DATA_CORRUPTION},
      {"negative size", -1, digest, ERR_DATA_ERROR},
      {"short digest", 12, digest.substr(0, 19), ERR_DATA_ERROR},
  };
  // The codes separate three situations: content that was never placed asks for an upload, a size
  // that disagrees with the placed file is corruption, and values that cannot be right by
  // themselves, a negative size or a digest below SHA-1's 20 bytes, are a data error.
  for (const Case& c : cases) {
    cw::Package reply = Send(UpdateFileRequest(alice_token_, 0, "f.bin", c.size, c.digest));
    EXPECT_FALSE(reply.reply_update_file().is_ok()) << c.what;
    EXPECT_EQ(reply.reply_update_file().err_code(), c.err) << c.what;
  }
  // All the refused cases used the root and the same name, so an empty root shows that none of
  // them left an entry behind.
  EXPECT_EQ(List(0).subfiles_size(), 0);
  // An empty content is a content like any other.
  EXPECT_GT(PutFile(0, "empty", ""), 0);
  // The same name and digest with the true size go through. The refusals above therefore came from
  // the altered values, and they did not use up or spoil the placed content.
  cw::Package ok = Send(UpdateFileRequest(alice_token_, 0, "f.bin", 12, digest));
  EXPECT_TRUE(ok.reply_update_file().is_ok());
  EXPECT_EQ(ok.reply_update_file().file().pdirid(), 0);
}

TEST_P(StoreTest, UpdateFileRefusesBadPlacesAndMayChangeOnlyTheTime) {
  int64_t docs = MakeDir(0, "docs");
  MakeDir(docs, "sub");
  int64_t gone = MakeDir(0, "gone");
  // Without the permanent flag the directory goes to the recycle bin, so its identifier still
  // names something when the table below uses it as a parent.
  ASSERT_TRUE(Send(DelDirRequest(alice_token_, gone)).reply_del_dir().is_ok());
  // "placed" is 6 bytes, the size sent with each refused request, so size and digest are right and
  // the place alone is at fault.
  std::string digest = PlaceContent(server_.finish_dir(), "placed");
  struct Case {
    const char* what;
    int64_t dir;
    const char* name;
  } const refused[] = {
      {"no such parent", 1000000, "x"},
      {"parent in the recycle bin", gone, "x"},
      {"name held by a directory, in another case", docs, "SUB"},
  };
  for (const Case& c : refused) {
    cw::Package reply = Send(UpdateFileRequest(alice_token_, c.dir, c.name, 6, digest));
    EXPECT_FALSE(reply.reply_update_file().is_ok()) << c.what;
  }
  EXPECT_EQ(List(docs).subfiles_size(), 0);
  cw::Package in_bin = Send(ListDirRequest(alice_token_, gone));
  // Live and deleted files are added up so that a file slipped into the binned directory is
  // noticed in whichever of the two lists it appears.
  EXPECT_EQ(in_bin.reply_list_dir().subfiles_size() + in_bin.reply_list_dir().del_subfiles_size(), 0);

  int64_t id = PutFile(docs, "a.txt", "placed");
  // Places the bytes, registers them with a time and returns the resulting version code. It spells
  // the name A.TXT against the stored a.txt, so each call also relies on names matching without
  // case. The checks are EXPECT because googletest's ASSERT macros return without a value and
  // cannot be used in a lambda that returns one.
  auto with_time = [&](const std::string& bytes, double time) {
    std::string content = PlaceContent(server_.finish_dir(), bytes);
    cw::Package request = UpdateFileRequest(alice_token_, docs, "A.TXT", static_cast<int64_t>(bytes.size()), content);
    request.mutable_update_file()->set_modify_time(time);
    cw::Package reply = Send(request);
    EXPECT_TRUE(reply.reply_update_file().is_ok()) << bytes;
    EXPECT_EQ(reply.reply_update_file().file().fileid(), id);
    return reply.reply_update_file().file().vercode();
  };
  // The latest version's time (-1: none), and how many versions there are.
  auto latest = [&](int* count) {
    cw::ReplyFileAllVersion versions = Send(FileVersionsRequest(alice_token_, id)).reply_file_all_version();
    *count = versions.versions_size();
    // The index size - 1 needs at least one version. An empty history gives -2.0, which keeps it
    // apart from -1.0 for a version without a time.
    if (versions.versions_size() == 0) return -2.0;
    const cw::VersionInfo& last = versions.versions(versions.versions_size() - 1);
    return last.has_modify_time() ? last.modify_time() : -1.0;
  };
  int count = 0;
  // The latest bytes again, with a time: the time changes, no version is added.
  EXPECT_EQ(with_time("placed", 1.5e9), 1);
  // Comparing doubles for equality is fine here: 1.5e9 is a whole number that a double holds
  // exactly, so it must come back unchanged.
  EXPECT_EQ(latest(&count), 1.5e9);
  EXPECT_EQ(count, 1);
  // New bytes of the same size with a time: a new version that carries it.
  EXPECT_EQ(with_time("plaice", 1.6e9), 2);
  // "plaice" and "placed" are both 6 bytes long, so a server that compared sizes alone would take
  // this for a change of time and the count would stay at 1.
  EXPECT_EQ(latest(&count), 1.6e9);
  EXPECT_EQ(count, 2);
  // New bytes without one: the version's own time stands again.
  EXPECT_EQ(PutFile(docs, "a.txt", "changed again"), id);
  EXPECT_EQ(latest(&count), -1.0);
  EXPECT_EQ(count, 3);
  // 13 is the length of "changed again", the content registered without a time.
  EXPECT_EQ(List(docs).subfiles(0).size(), 13);
}

// A registration of a new file only never adds a version to an entry that
// holds the name, in any case, also among registrations served together; a
// free name is registered once.
TEST_P(StoreTest, ACreateOnlyRegistrationNeverTakesAHeldName) {
  const int64_t docs = MakeDir(0, "docs");
  MakeDir(docs, "sub");
  // 11 bytes, against 5 for the content offered below, so a registration that wrongly took over
  // this name would show in the listed size.
  const int64_t held = PutFile(docs, "held.txt", "first bytes");
  const std::string digest = PlaceContent(server_.finish_dir(), "other");
  struct Case {
    const char* name;
    bool registered;
  } const cases[] = {{"held.txt", false}, {"HELD.TXT", false}, {"sub", false}, {"new.txt", true}, {"New.txt", false}};
  // Sent before any reply is read: the server serves them as one group.
  for (const Case& c : cases) {
    // Size 5 and the digest agree with the placed content "other", so a refusal can only concern
    // the name.
    cw::Package request = UpdateFileRequest(alice_token_, docs, c.name, 5, digest);
    request.mutable_update_file()->set_create_only(true);
    // Writes the request without waiting for its answer. Send returns the reply, so using it here
    // would have the requests served one after another.
    ASSERT_TRUE(alice_.SendPayload(request.SerializeAsString()));
  }
  // Replies are matched to cases by position alone, so this loop must run in the order of the
  // sends and read exactly one reply for each of them.
  for (const Case& c : cases) {
    std::string payload;
    cw::Package reply;
    ASSERT_TRUE(alice_.ReceivePayload(&payload) && reply.ParseFromString(payload)) << c.name;
    EXPECT_EQ(reply.reply_update_file().is_ok(), c.registered) << c.name;
    if (!c.registered) {
      EXPECT_EQ(reply.reply_update_file().err_code(), ERR_NAME_CONFLICT) << c.name;
    }
  }
  const cw::ReplyListDir listing = List(docs);
  ASSERT_EQ(listing.subfiles_size(), 2);
  for (const cw::FileStruct& file : listing.subfiles()) {
    // held.txt keeps its 11 bytes and new.txt has the 5 new ones. Version 1 on both shows that no
    // registration was added to either as a later version.
    EXPECT_EQ(file.size(), file.name() == "held.txt" ? 11 : 5) << file.name();
    EXPECT_EQ(file.version(), 1) << file.name();
  }
  EXPECT_EQ(Send(FileVersionsRequest(alice_token_, held)).reply_file_all_version().versions_size(), 1);
}

TEST_P(StoreTest, BadNamesAreRefusedEverywhere) {
  int64_t dir = MakeDir(0, "d");
  int64_t file = PutFile(0, "f", "x");
  // The content that f was just stored with, size 1, so the registrations below offer real values
  // next to the bad name.
  std::string digest = Sha1Of("x");
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a", which is an acceptable name. The run of 256 bytes is one more than the longest
  // name accepted at the end of this test.
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), std::string(256, 'n'),
                             "\xff\xfe",
                             // controls, DEL, bidirectional controls, names of spaces only
                             "a\nb", "cr\r", "\x1b]0;title\x07", "del\x7f", "c1\xc2\x9b", "x\xe2\x80\xaegnp.exe",
                             "\xe2\x80\xaax", "\xe2\x81\xa6x\xe2\x81\xa9", " ", "   "};
  for (const std::string& name : bad) {
    // Rebuilt for each name, so that creating, registering, renaming and moving all face it. The
    // identifiers in them are valid, which leaves the name as the reason for a refusal.
    const cw::Package requests[] = {
        CreateDirRequest(alice_token_, 0, name),     CreateOnewayRequest(alice_token_, name),
        UpdateFileRequest(alice_token_, 0, name, 1, digest), RenameFileRequest(alice_token_, file, name),
        RenameDirRequest(alice_token_, dir, name),   MoveFileRequest(alice_token_, file, dir, name),
        MoveDirRequest(alice_token_, dir, 0, name),
    };
    for (const cw::Package& request : requests) {
      cw::Package reply = Send(request);
      // The replies have different types, and searching the printed text checks is_ok in all of
      // them without a branch for each type.
      std::string text = reply.ShortDebugString();
      EXPECT_NE(text.find("is_ok: false"), std::string::npos) << request.type() << " '" << name << "'";
      // Replies that carry a code carry the invalid-name code.
      const bool hidden = name.find_first_of(" \n\r\x1b\x7f") != std::string::npos || name[0] == '\xc2' ||
                          name.find("\xe2") != std::string::npos;
      // A reply whose text has no err_code passes on is_ok alone, because not all of these reply
      // types need to carry a code.
      if (hidden && name.size() < 256 && text.find("err_code") != std::string::npos) {
        EXPECT_NE(text.find("err_code: 39"), std::string::npos) << text;
      }
    }
  }
  // 255 bytes, dots inside and non-ASCII names are fine.
  EXPECT_GT(MakeDir(0, std::string(255, 'n')), 0);
  // "." and ".." are refused as whole names, not as beginnings: three dots followed by a letter
  // are accepted.
  EXPECT_GT(MakeDir(0, "...x"), 0);
  // In UTF-8 the letter ß is the bytes C3 9F. Its second byte lies in the range 80 to 9F of the C1
  // controls, so a check for controls has to look at decoded characters; one that looked at single
  // bytes would refuse this name.
  EXPECT_GT(MakeDir(0, "Grüße 日本"), 0);
}

TEST_P(StoreTest, RenamesRefuseATakenNameButMayChangeCase) {
  int64_t a = PutFile(0, "a.txt", "a");
  PutFile(0, "b.txt", "b");
  int64_t d1 = MakeDir(0, "d1");
  MakeDir(0, "d2");

  cw::Package reply = Send(RenameFileRequest(alice_token_, a, "b.txt"));
  EXPECT_FALSE(reply.reply_rename_file().is_ok());
  EXPECT_EQ(reply.reply_rename_file().err_code(), ERR_NAME_CONFLICT);
  reply = Send(RenameFileRequest(alice_token_, a, "d1"));  // files and directories share names
  EXPECT_EQ(reply.reply_rename_file().err_code(), ERR_NAME_CONFLICT);
  // The taken name is d2, so the conflict has to be found without regard to case.
  reply = Send(RenameDirRequest(alice_token_, d1, "D2"));
  EXPECT_EQ(reply.reply_rename_dir().err_code(), ERR_NAME_CONFLICT);

  // Compared without case, the new name equals the one the file already has. The conflict check
  // must therefore leave out the entry being renamed, or a change of case could never succeed.
  reply = Send(RenameFileRequest(alice_token_, a, "A.TXT"));
  ASSERT_TRUE(reply.reply_rename_file().is_ok());
  EXPECT_EQ(reply.reply_rename_file().file().file_id(), a);
  reply = Send(RenameDirRequest(alice_token_, d1, "renamed"));
  ASSERT_TRUE(reply.reply_rename_dir().is_ok());
  EXPECT_EQ(reply.reply_rename_dir().dir().dir_id(), d1);
  cw::ReplyListDir root = List(0);
  // The set compares bytes, so this also proves that the new spelling was stored and that the
  // refused renames changed nothing.
  EXPECT_EQ(Names(root.subfiles()), (std::set<std::string>{"A.TXT", "b.txt"}));
  EXPECT_EQ(Names(root.subdirs()), (std::set<std::string>{"renamed", "d2"}));
}

TEST_P(StoreTest, MovesWithAndWithoutATarget) {
  int64_t src = MakeDir(0, "src");
  int64_t dst = MakeDir(0, "dst");
  int64_t f = PutFile(src, "f.txt", "moving");
  int64_t old_target = PutFile(dst, "g.txt", "old target");

  // Without a target, with a new name.
  cw::Package reply = Send(MoveFileRequest(alice_token_, f, dst, "f2.txt"));
  ASSERT_TRUE(reply.reply_move_file().is_ok());
  EXPECT_EQ(reply.reply_move_file().file_info().file_id(), f);
  EXPECT_EQ(reply.reply_move_file().file_info().pdir_id(), dst);
  // The identifier survives the move, so the history is still found through it and now reports the
  // new parent.
  cw::Package versions = Send(FileVersionsRequest(alice_token_, f));
  EXPECT_EQ(versions.reply_file_all_version().pdirid(), dst);

  // Onto a file of the same name: the old one goes to the recycle bin.
  reply = Send(MoveFileRequest(alice_token_, f, dst, "g.txt"));
  // f already lies in dst as f2.txt, so this move stays within one directory. A move replaces a
  // file that holds the name, whereas a rename to a taken name is refused.
  ASSERT_TRUE(reply.reply_move_file().is_ok());
  cw::ReplyListDir listing = List(dst);
  EXPECT_EQ(Names(listing.subfiles()), std::set<std::string>{"g.txt"});
  // The surviving g.txt has to be the moved file and the one in the bin the former holder; the
  // name alone would not tell them apart.
  EXPECT_EQ(listing.subfiles(0).file_id(), f);
  ASSERT_EQ(listing.del_subfiles_size(), 1);
  EXPECT_EQ(listing.del_subfiles(0).file_id(), old_target);
  EXPECT_TRUE(listing.del_subfiles(0).is_del());

  // Onto a directory name: refused.
  MakeDir(dst, "sub");
  reply = Send(MoveFileRequest(alice_token_, f, dst, "sub"));
  EXPECT_EQ(reply.reply_move_file().err_code(), ERR_NAME_CONFLICT);

  // Directories: onto an empty directory replaces it, onto one with entries
  // or into itself is refused.
  int64_t inner = MakeDir(src, "inner");
  // inner lies inside src, so allowing this would make src its own ancestor and cut both off from
  // the root.
  reply = Send(MoveDirRequest(alice_token_, src, inner, "loop"));
  EXPECT_EQ(reply.reply_move_dir().err_code(), ERR_MOVE_DIR);
  reply = Send(MoveDirRequest(alice_token_, src, src, "self"));
  EXPECT_EQ(reply.reply_move_dir().err_code(), ERR_MOVE_DIR);
  // Here sub is empty and gives way. With inner and f both gone, src is now empty too, and it
  // serves as the source of the next refusals.
  reply = Send(MoveDirRequest(alice_token_, inner, dst, "sub"));
  ASSERT_TRUE(reply.reply_move_dir().is_ok());
  EXPECT_EQ(reply.reply_move_dir().dir_info().dir_id(), inner);
  EXPECT_EQ(reply.reply_move_dir().dir_info().pdir_id(), dst);
  int64_t busy = MakeDir(0, "busy");
  PutFile(busy, "keep", "k");
  // It is the target's contents that count: busy holds the file keep, so it may not be replaced
  // even though src is empty.
  reply = Send(MoveDirRequest(alice_token_, src, 0, "busy"));
  EXPECT_EQ(reply.reply_move_dir().err_code(), ERR_DIR_NOT_EMPTY);
  // A directory does not replace a file, just as a file could not replace the directory sub above.
  reply = Send(MoveDirRequest(alice_token_, src, dst, "g.txt"));
  EXPECT_EQ(reply.reply_move_dir().err_code(), ERR_NAME_CONFLICT);
  // The store root cannot move.
  reply = Send(MoveDirRequest(alice_token_, 0, dst, "root"));
  EXPECT_FALSE(reply.reply_move_dir().is_ok());
}

// A change that says where its client saw the entry reaches the entry only
// there (the name in any case): after another client moved the file and the
// directory away, each change naming them at their old place is refused as
// not found and changes nothing, and the same change naming the new place
// goes through.
TEST_P(StoreTest, ChangesReachTheirEntryOnlyWhereTheClientSawIt) {
  const int64_t src = MakeDir(0, "src");
  const int64_t dst = MakeDir(0, "dst");
  const int64_t f = PutFile(src, "f", "precious");
  const int64_t e = MakeDir(src, "e");
  ASSERT_TRUE(Send(MoveFileRequest(alice_token_, f, dst, "f")).reply_move_file().is_ok());
  ASSERT_TRUE(Send(MoveDirRequest(alice_token_, e, dst, "e")).reply_move_dir().is_ok());
  // Takes the request by value and returns the changed copy. The table entries are const and each
  // is sent twice, first with the old place and then with the new one.
  auto seen = [](cw::Package request, int64_t parent, const std::string& name) {
    cw::SeenAt place;
    place.set_pdir_id(parent);
    place.set_name(name);
    switch (request.type()) {
      case cw::PKG_DEL_FILE: *request.mutable_del_file()->mutable_seen_at() = place; break;
      case cw::PKG_DEL_DIR: *request.mutable_del_dir()->mutable_seen_at() = place; break;
      case cw::PKG_RENAME_FILE: *request.mutable_rename_file()->mutable_seen_at() = place; break;
      case cw::PKG_RENAME_DIR: *request.mutable_rename_dir()->mutable_seen_at() = place; break;
      case cw::PKG_MOVE_FILE: *request.mutable_move_file()->mutable_seen_at() = place; break;
      case cw::PKG_MOVE_DIR: *request.mutable_move_dir()->mutable_seen_at() = place; break;
      // Fails loudly for a type with no place to fill in; sent without one, the request would no
      // longer test what the case claims.
      default: ADD_FAILURE() << "no place in " << request.type();
    }
    return request;
  };
  auto err = [](const cw::Package& reply) {
    // Turns any of the reply types into a single int, with ERR_OK for success. The cast matters
    // because all return statements of the enclosing lambda must deduce the same type.
    auto of = [](const auto& r) { return r.is_ok() ? static_cast<int>(ERR_OK) : r.err_code(); };
    switch (reply.type()) {
      case cw::PKG_REPLY_DEL_FILE: return of(reply.reply_del_file());
      case cw::PKG_REPLY_DEL_DIR: return of(reply.reply_del_dir());
      case cw::PKG_REPLY_RENAME_FILE: return of(reply.reply_rename_file());
      case cw::PKG_REPLY_RENAME_DIR: return of(reply.reply_rename_dir());
      case cw::PKG_REPLY_MOVE_FILE: return of(reply.reply_move_file());
      case cw::PKG_REPLY_MOVE_DIR: return of(reply.reply_move_dir());
      default: return -100;
    }
  };
  struct Case {
    const char* what;
    cw::Package request;
    // The code expected at the old place. It also tells the loop whether the case concerns the
    // file or the directory.
    int missing;
    const char* here;  // the entry's name now, as this change spells it
  };
  // Each case at the new place leaves the entry as the next case finds it.
  const Case cases[] = {
      {"rename file", RenameFileRequest(alice_token_, f, "g"), ERR_NO_FILE, "F"},
      {"rename dir", RenameDirRequest(alice_token_, e, "h"), ERR_NO_DIR, "E"},
      {"move file", MoveFileRequest(alice_token_, f, dst, "f"), ERR_NO_FILE, "g"},
      {"move dir", MoveDirRequest(alice_token_, e, dst, "e"), ERR_NO_DIR, "h"},
      {"delete file", DelFileRequest(alice_token_, f), ERR_NO_FILE, "F"},
      {"delete dir", DelDirRequest(alice_token_, e), ERR_NO_DIR, "e"},
  };
  // The file goes from f to g by the rename, back to f by the move and then into the bin; the
  // directory goes from e to h to e and then into the bin. Reordering the cases breaks the names
  // they expect.
  for (const Case& c : cases) {
    const cw::ReplyListDir before = List(dst);
    // The request goes out with the place both entries had before the moves, src with the name f
    // or e. The identifier in it is still valid, so the place alone must cause the refusal.
    EXPECT_EQ(err(Send(seen(c.request, src, c.missing == ERR_NO_FILE ? "f" : "e"))), c.missing) << c.what;
    // Comparing the whole serialized listing catches a change in any field, the lists of deleted
    // entries included, and not just in the names.
    EXPECT_EQ(List(dst).SerializeAsString(), before.SerializeAsString()) << c.what;
    EXPECT_EQ(List(src).subfiles_size() + List(src).subdirs_size(), 0) << c.what;
    EXPECT_EQ(err(Send(seen(c.request, dst, c.here))), ERR_OK) << c.what;
  }
  const cw::ReplyListDir after = List(dst);
  EXPECT_EQ(after.subfiles_size() + after.subdirs_size(), 0);
  // One file and one directory in the bin show that the last two cases deleted the entries without
  // removing them for good.
  EXPECT_EQ(after.del_subfiles_size(), 1);
  EXPECT_EQ(after.del_subdirs_size(), 1);
}

TEST_P(StoreTest, DeletionUsesTheRecycleBinUnlessPermanent) {
  int64_t d = MakeDir(0, "d");
  int64_t f = PutFile(d, "f", "12345");
  cw::Package reply = Send(DelDirRequest(alice_token_, d));
  EXPECT_EQ(reply.reply_del_dir().err_code(), ERR_DIR_NOT_EMPTY);

  reply = Send(DelFileRequest(alice_token_, f));
  ASSERT_TRUE(reply.reply_del_file().is_ok());
  cw::Package versions = Send(FileVersionsRequest(alice_token_, f));
  EXPECT_TRUE(versions.reply_file_all_version().is_ok());
  EXPECT_TRUE(versions.reply_file_all_version().is_deleted());
  // An ordinary delete of a file already in the bin is an error with its own code, not a second
  // success.
  reply = Send(DelFileRequest(alice_token_, f));
  EXPECT_EQ(reply.reply_del_file().err_code(), ERR_FILE_HAD_BEEN_DELETED);
  // A new file may take the name of one in the bin.
  int64_t again = PutFile(d, "f", "new");
  EXPECT_NE(again, f);
  cw::ReplyListDir listing = List(d);
  EXPECT_EQ(listing.subfiles_size(), 1);
  EXPECT_EQ(listing.del_subfiles_size(), 1);

  ASSERT_TRUE(Send(DelFileRequest(alice_token_, again, true)).reply_del_file().is_ok());
  // f is still in the bin under d while the second file is gone for good. The delete succeeds, so
  // deleted entries do not make a directory count as not empty.
  ASSERT_TRUE(Send(DelDirRequest(alice_token_, d)).reply_del_dir().is_ok());
  cw::Package status = Send(ListDirRequest(alice_token_, d, 0));
  // A directory in the bin still answers for itself by identifier, marked as deleted; it stops
  // doing so once it is removed permanently below.
  ASSERT_TRUE(status.reply_list_dir().is_ok());
  EXPECT_TRUE(status.reply_list_dir().current_dir().is_del());
  EXPECT_EQ(List(0).del_subdirs_size(), 1);
  // Nothing can be created inside a deleted directory.
  EXPECT_FALSE(Send(CreateDirRequest(alice_token_, d, "x")).reply_create_directory().is_ok());

  // Emptying the bin removes the directory and what it held.
  ASSERT_TRUE(Send(DelDirRequest(alice_token_, d, true)).reply_del_dir().is_ok());
  EXPECT_FALSE(Send(ListDirRequest(alice_token_, d, 0)).reply_list_dir().is_ok());
  EXPECT_FALSE(Send(FileVersionsRequest(alice_token_, f)).reply_file_all_version().is_ok());
  EXPECT_EQ(List(0).del_subdirs_size(), 0);
  EXPECT_FALSE(Send(DelDirRequest(alice_token_, 0)).reply_del_dir().is_ok());
}

TEST_P(StoreTest, UsedSizeCountsTheLatestVersionsUntilRemovedForGood) {
  // Asks the server anew on each call, so the checks below see the state after the step before
  // them. The failure value is written as int64_t{-1} because both return statements must have the
  // same type, and no expected size is negative.
  auto used = [&] {
    cw::Package reply = Send(UsedSizeRequest(alice_token_));
    EXPECT_TRUE(reply.reply_get_info_by_category().is_ok());
    for (const auto& info : reply.reply_get_info_by_category().category_info()) {
      if (info.name() == "nimbora_used_size") return info.size();
    }
    ADD_FAILURE() << "no nimbora_used_size entry";
    return int64_t{-1};
  };
  EXPECT_EQ(used(), 0);
  int64_t a = PutFile(0, "a", std::string(1000, 'a'));
  PutFile(0, "b", std::string(250, 'b'));
  EXPECT_EQ(used(), 1250);
  PutFile(0, "a", std::string(10, 'a'));
  // 10 + 250: the first version of a had 1000 bytes and stays in the history, but it no longer
  // counts.
  EXPECT_EQ(used(), 260);
  ASSERT_TRUE(Send(DelFileRequest(alice_token_, a)).reply_del_file().is_ok());
  // Moving a to the bin frees nothing; its 10 bytes leave the sum with the permanent delete that
  // follows.
  EXPECT_EQ(used(), 260);
  ASSERT_TRUE(Send(DelFileRequest(alice_token_, a, true)).reply_del_file().is_ok());
  EXPECT_EQ(used(), 250);
  // Bob's store is his own.
  cw::Package bob = Send(UsedSizeRequest(bob_token_), &bob_);
  EXPECT_EQ(bob.reply_get_info_by_category().category_info(0).size(), 0);
}

TEST_P(StoreTest, AnAccountReachesOnlyItsOwnStore) {
  int64_t dir = MakeDir(0, "private");
  int64_t file = PutFile(dir, "secret.txt", "alice's");
  // Alice's real identifiers under Bob's token. The order is significant, because the table
  // missing further down is paired with this one by index.
  const cw::Package attempts[] = {
      ListDirRequest(bob_token_, dir),
      ListDirRequest(bob_token_, dir, 0),
      FileVersionsRequest(bob_token_, file),
      UpdateFileRequest(bob_token_, dir, "planted", 7, Sha1Of("alice's")),
      CreateDirRequest(bob_token_, dir, "planted"),
      DelFileRequest(bob_token_, file),
      DelFileRequest(bob_token_, file, true),
      DelDirRequest(bob_token_, dir, true),
      RenameFileRequest(bob_token_, file, "mine"),
      RenameDirRequest(bob_token_, dir, "mine"),
      MoveFileRequest(bob_token_, file, 0, "mine"),
      MoveDirRequest(bob_token_, dir, 0, "mine"),
  };
  for (const cw::Package& request : attempts) {
    cw::Package reply = Send(request, &bob_);
    EXPECT_NE(reply.ShortDebugString().find("is_ok: false"), std::string::npos) << reply.ShortDebugString();
  }
  // Bob's own root is empty, and alice's entries are untouched.
  cw::Package bob_root = Send(ListDirRequest(bob_token_, 0), &bob_);
  EXPECT_EQ(bob_root.reply_list_dir().subdirs_size(), 0);
  // Read through Alice's own account after all the attempts, so a rename, move, delete or planted
  // file that took effect despite its refusal would show here.
  cw::ReplyListDir listing = List(dir);
  EXPECT_EQ(Names(listing.subfiles()), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(listing.del_subfiles_size(), 0);

  // Each of alice's identifiers answers bob exactly as an identifier that
  // names nothing: the same reply, byte for byte.
  const int64_t kMissing = 1000000;
  const cw::Package missing[] = {
      ListDirRequest(bob_token_, kMissing),
      ListDirRequest(bob_token_, kMissing, 0),
      FileVersionsRequest(bob_token_, kMissing),
      UpdateFileRequest(bob_token_, kMissing, "planted", 7, Sha1Of("alice's")),
      CreateDirRequest(bob_token_, kMissing, "planted"),
      DelFileRequest(bob_token_, kMissing),
      DelFileRequest(bob_token_, kMissing, true),
      DelDirRequest(bob_token_, kMissing, true),
      RenameFileRequest(bob_token_, kMissing, "mine"),
      RenameDirRequest(bob_token_, kMissing, "mine"),
      MoveFileRequest(bob_token_, kMissing, 0, "mine"),
      MoveDirRequest(bob_token_, kMissing, 0, "mine"),
  };
  // This guards the number of entries only. A request added to one table must be added at the same
  // position in the other, or the loop compares answers to different requests.
  static_assert(std::size(attempts) == std::size(missing));
  for (size_t i = 0; i < std::size(attempts); ++i) {
    cw::Package theirs = Send(attempts[i], &bob_);
    cw::Package nothing = Send(missing[i], &bob_);
    // Any difference, even in the error code, would tell Bob that an identifier exists in another
    // account.
    EXPECT_EQ(theirs.SerializeAsString(), nothing.SerializeAsString())
        << theirs.ShortDebugString() << " | " << nothing.ShortDebugString();
  }
  // A target directory of alice's answers as a missing one too.
  cw::Package made = Send(CreateDirRequest(bob_token_, 0, "bob's"), &bob_);
  ASSERT_TRUE(made.reply_create_directory().is_ok());
  // The directory being moved is Bob's own and valid, so the two replies below depend on the
  // target alone.
  int64_t own = made.reply_create_directory().dir().dirid();
  cw::Package into_theirs = Send(MoveDirRequest(bob_token_, own, dir, "x"), &bob_);
  cw::Package into_nothing = Send(MoveDirRequest(bob_token_, own, kMissing, "x"), &bob_);
  EXPECT_FALSE(into_theirs.reply_move_dir().is_ok());
  EXPECT_EQ(into_theirs.SerializeAsString(), into_nothing.SerializeAsString());
}

TEST_P(StoreTest, RequestsWithoutAValidTokenChangeNothing) {
  const std::string bad_token = "not-a-token";
  cw::Package reply = Send(CreateDirRequest(bad_token, 0, "x"));
  EXPECT_FALSE(reply.reply_create_directory().is_ok());
  reply = Send(ListDirRequest(bad_token, 0));
  EXPECT_EQ(reply.reply_list_dir().err_code(), ERR_TOKEN_ERROR);
  // Checks the store itself and not just the reply: the refused request must not have created x.
  EXPECT_EQ(List(0).subdirs_size(), 0);
}

TEST_P(StoreTest, ReadsWithoutAValidTokenShowNothing) {
  // A listing and a file's history are read together with the session
  // check; without a valid session none of what was read is answered.
  int64_t dir = MakeDir(0, "private");
  int64_t file = PutFile(dir, "secret.txt", "alice's");
  const std::string tokens[] = {"not-a-token", std::string(64, 'a'), ""};
  for (const std::string& token : tokens) {
    // The braced list lives until the loop ends, so binding its elements by reference is fine.
    // Both requests carry identifiers that exist, so there is something to leak if the session
    // check is ignored.
    for (const cw::Package& request : {ListDirRequest(token, dir), FileVersionsRequest(token, file)}) {
      cw::Package reply = Send(request);
      const std::string shown = reply.ShortDebugString();
      EXPECT_NE(shown.find("is_ok: false"), std::string::npos) << shown;
      // Searches the whole printed reply, so a file or directory name would be found in any field,
      // including an error text.
      EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("private"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(Names(List(dir).subfiles()), std::set<std::string>{"secret.txt"});
}

TEST_P(StoreTest, OtherRequestTypesGetOneRefusalOfTheMatchingType) {
  // Each of these is answered with is_ok false; the replies that have
  // required fields besides is_ok must still parse.
  const int unsupported[] = {cw::PKG_REGISTER_REQ,    cw::PKG_DIR_TREE_INFO, cw::PKG_GET_EVENT_LIST,
                             cw::PKG_VERSION_VIEW,    cw::PKG_GET_USER_MESSAGES, cw::PKG_RESTORE_SUBDIRS_SUBFILES,
                             cw::PKG_QUERY_WEB_KEY,   cw::PKG_SET_DIRS_SPECIAL_ATTRIBUTES};
  for (int type : unsupported) {
    cw::Package request;
    request.set_type(static_cast<cw::PackType>(type));
    // A package type doubles as the number of the Package field that holds its payload, so the
    // descriptor finds the right member without a switch over the types.
    const auto* field = cw::Package::descriptor()->FindFieldByNumber(type);
    // MutableMessage creates the payload and marks it as present, which matters for a type that
    // has no required fields to fill in.
    google::protobuf::Message* member = request.GetReflection()->MutableMessage(&request, field);
    // Fill the request's required fields with something.
    for (int i = 0; i < member->GetDescriptor()->field_count(); ++i) {
      const auto* f = member->GetDescriptor()->field(i);
      if (!f->is_required()) continue;
      const auto* r = member->GetReflection();
      switch (f->cpp_type()) {
        // Strings get a valid token, so a request that requires one is not refused merely for its
        // session.
        case google::protobuf::FieldDescriptor::CPPTYPE_STRING: r->SetString(member, f, alice_token_); break;
        case google::protobuf::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(member, f, 0); break;
        case google::protobuf::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(member, f, 0); break;
        case google::protobuf::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(member, f, false); break;
        default: break;
      }
    }
    // Catches a required field of a kind that the switch leaves alone, such as an enum or a nested
    // message, before an incomplete request is sent.
    ASSERT_TRUE(request.IsInitialized()) << type;
    cw::Package reply = Send(request);
    // Reply types follow their request by one, and a client relies on that to match the refusal to
    // what it asked.
    EXPECT_EQ(reply.type(), type + 1);
    EXPECT_NE(reply.ShortDebugString().find("is_ok: false"), std::string::npos) << reply.ShortDebugString();
  }
  // The connection still serves.
  EXPECT_TRUE(List(0).is_ok());
}

// The TEST_P bodies above run only through this line, once for each listed backend, so a behaviour
// checked here has to hold for all of them.
INSTANTIATE_TEST_SUITE_P(, StoreTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
