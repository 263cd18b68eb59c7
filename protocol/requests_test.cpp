/*
 * Runs the request functions against a scripted peer and checks both ends of the conversation. A
 * test builds reply frames with the Make helpers, passes them with a callable to RunWithPeer, and
 * then examines the callable's result, the printed output and the packages the peer received. The
 * script is a list with one element per request expected on the wire, so a refused request needs a
 * second element that answers the token check following it. Out arguments are captured by
 * reference and often start with a marker value, which shows whether a failed call wrote to them.
 */
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/wintypes.h"
#include "protocol/exchange.h"
#include "protocol/framing.h"
#include "protocol/peer_session.h"

namespace {

using namespace comm_web2vs;

// The tests look at the ids and the deleted flag; the other fields get fixed values so that the
// record is fully filled. Callers that need another name set it afterwards.
DirStruct MakeDir(int64_t dir_id, int64_t grp_id, bool deleted = false) {
  DirStruct d;
  d.set_dir_id(dir_id);
  d.set_grp_id(grp_id);
  d.set_pdir_id(0);
  d.set_grp_root(0);
  d.set_action_id(0);
  d.set_finish_id(0);
  d.set_time(1700000000.5);
  d.set_name("dir");
  d.set_special_type(0);
  d.set_is_del(deleted);
  return d;
}

// Takes the ids in the order file, group, parent, which is the member order of FileIds. The digest
// is given 20 bytes, the length the requests work with.
FileStruct MakeFile(int64_t file_id, int64_t grp_id, int64_t pdir_id) {
  FileStruct f;
  f.set_file_id(file_id);
  f.set_grp_id(grp_id);
  f.set_pdir_id(pdir_id);
  f.set_version(1);
  f.set_size(10);
  f.set_hash(std::string(20, 'h'));
  f.set_special_type(0);
  f.set_is_del(false);
  f.set_action_id(0);
  f.set_finish_id(0);
  f.set_time(0);
  f.set_name("f");
  return f;
}

// Size and digest go into the nested attr message, the rest into the version itself. The digest is
// stored at whatever length it has, which the test of wrong digest lengths relies on. The vercode
// lets a test tell which version was handed out.
VersionInfo MakeVersion(int32_t vercode, int64_t size, const std::string& hash, double create_time) {
  VersionInfo v;
  v.set_vercode(vercode);
  v.mutable_attr()->set_size(size);
  v.mutable_attr()->set_hash(hash);
  v.set_create_time(create_time);
  v.set_actionid(0);
  return v;
}

// Byte i is first + 17 * i, cut to eight bits: Digest(1) starts 1, 18, 35 and ends with 324 - 256
// = 68. Different values of first give different digests, so versions can be told apart by
// content.
std::string Digest(unsigned char first) {
  std::string d(20, '\0');
  for (int i = 0; i < 20; ++i) d[i] = static_cast<char>(first + i * 17);
  return d;
}

// Keeps the versions in the order given, which matters because the last one counts as the latest.
// pdirid is what req_latest_version compares with the caller's pdir_id, so a test passes
// kFile.pdir_id for a file still in its place and another value for a moved one.
std::string VersionsReply(std::vector<VersionInfo> versions, int64_t pdirid, bool deleted = false) {
  ReplyFileAllVersion reply;
  reply.set_is_ok(true);
  reply.set_pdirid(pdirid);
  reply.set_is_deleted(deleted);
  for (auto& v : versions) *reply.add_versions() = v;
  return ReplyFrame(PKG_REPLY_FILE_ALL_VERSION, reply);
}

// The ids in these constants all differ, so a request that puts a group id where a directory or
// file id belongs fails its check.
const DirIds kDir{41, 42};
const FileIds kFile{51, 52, 53};
const DirIds kNewParent{61, 62};

// ---- A normal exchange of every request ---------------------------------------

struct RequestCase {
  const char* name;
  // The type the sent package must carry. It does not identify the case: list_dir and dir_status
  // both go out as PKG_LIST_DIR and differ only in the option field.
  int request_type;
  std::string reply;                                // frame the peer answers with
  std::function<int()> call;                        // runs the request
  std::function<void(const Package&)> check_sent;   // what went on the wire
  std::function<void()> check_out;                  // what the caller received
};

// Table test of the successful path. The out variables stand before the table because its
// callables hold references to them: call writes one, and check_out reads it after the exchange
// has ended.
TEST(Requests, EachRequestFillsItsMessageAndReadsItsReply) {
  ReplyListDir list_out;
  DirStruct status_out;
  ReplyFileAllVersion versions_out;
  FileIds update_out;
  DirIds oneway_out, created_out, moved_dir_out;
  FileIds moved_file_out;
  int64_t used_out = -1;
  // The digest has bytes above 0x7F and a zero at index 4, so code that treated it as a C string
  // would send four bytes instead of twenty.
  const unsigned char digest[20] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  ReplyListDir list_reply;
  list_reply.set_is_ok(true);
  *list_reply.add_subdirs() = MakeDir(7, 8);
  *list_reply.add_subfiles() = MakeFile(9, 8, 41);
  // The status request takes its record from current_dir, not from the subdirectory list that the
  // plain listing fills.
  ReplyListDir status_reply;
  status_reply.set_is_ok(true);
  *status_reply.mutable_current_dir() = MakeDir(41, 42);
  ReplyCreateOnewayRoot oneway_reply;
  oneway_reply.set_is_ok(true);
  *oneway_reply.mutable_dir_info() = MakeDir(81, 82);
  oneway_reply.mutable_dir_info()->set_name("backup");
  ReplyCreateDirectory create_reply;
  create_reply.set_is_ok(true);
  {
    // This reply carries a DirectoryInfo, whose id fields are named dirid and group_id, unlike the
    // DirStruct in the one-way root and move replies.
    DirectoryInfo* d = create_reply.mutable_dir();
    d->set_dirid(91);
    d->set_create_time(0);
    d->set_finish_id(0);
    d->set_actionid(0);
    d->set_group_id(92);
  }
  ReplyMoveDir move_dir_reply;
  move_dir_reply.set_is_ok(true);
  *move_dir_reply.mutable_dir_info() = MakeDir(101, 102);
  ReplyMoveFile move_file_reply;
  move_file_reply.set_is_ok(true);
  *move_file_reply.mutable_file_info() = MakeFile(111, 112, 113);
  move_file_reply.mutable_file_info()->set_name("moved.txt");
  ReplyGetInfoByCategory used_reply;
  used_reply.set_is_ok(true);
  // The wanted name comes second and again third, so the entry must be found by name and the first
  // match must win: 123456789012, not 1 or 5. That value also needs more than 32 bits. The first
  // element spells out the pair type, from which the type of the whole braced list is deduced.
  for (auto [name, size] : {std::pair<const char*, int64_t>{"other", 1}, {"nimbora_used_size", 123456789012},
                            {"nimbora_used_size", 5}}) {
    CategoryInfo* entry = used_reply.add_category_info();
    entry->set_size(size);
    entry->set_category(3);
    entry->set_name(name);
  }
  ReplyFileAllVersion versions_reply;
  versions_reply.set_is_ok(true);
  versions_reply.set_pdirid(53);
  *versions_reply.add_versions() = MakeVersion(1, 3, Digest(1), 10);

  const std::vector<RequestCase> cases = {
      {"list_dir", PKG_LIST_DIR, ReplyFrame(PKG_REPLY_LIST_DIR, list_reply),
       [&] { return req_list_dir(kDir, &list_out); },
       [](const Package& p) {
         EXPECT_EQ(p.list_dir().token(), "session-token");
         EXPECT_EQ(p.list_dir().dir_id(), 41);
         EXPECT_EQ(p.list_dir().grp_id(), 42);
         // The option must be absent here, because sending it with 0 asks for the directory's own
         // record instead of the listing.
         EXPECT_FALSE(p.list_dir().has_option());
       },
       [&] {
         // ASSERT inside a lambda leaves only the lambda, not the test. Here it keeps subdirs(0)
         // from being read when the list is empty.
         ASSERT_EQ(list_out.subdirs_size(), 1);
         EXPECT_EQ(list_out.subdirs(0).dir_id(), 7);
         ASSERT_EQ(list_out.subfiles_size(), 1);
         EXPECT_EQ(list_out.subfiles(0).file_id(), 9);
       }},
      {"dir_status", PKG_LIST_DIR, ReplyFrame(PKG_REPLY_LIST_DIR, status_reply),
       [&] { return req_dir_status(kDir, &status_out); },
       [](const Package& p) {
         // Presence is checked apart from the value, since an integer field that was never set
         // normally reads as 0 too.
         EXPECT_TRUE(p.list_dir().has_option());
         EXPECT_EQ(p.list_dir().option(), 0);
         EXPECT_EQ(p.list_dir().dir_id(), 41);
       },
       [&] { EXPECT_EQ(status_out.dir_id(), 41); }},
      {"file_versions", PKG_FILE_ALL_VERSION, ReplyFrame(PKG_REPLY_FILE_ALL_VERSION, versions_reply),
       [&] { return req_file_versions(kFile, &versions_out); },
       [](const Package& p) {
         EXPECT_EQ(p.file_all_version_req().token(), "session-token");
         EXPECT_EQ(p.file_all_version_req().fileid(), 51);
         EXPECT_EQ(p.file_all_version_req().group_id(), 52);
       },
       [&] { EXPECT_EQ(versions_out.versions_size(), 1); }},
      {"update_file", PKG_UPDATE_FILE, FileRegisteredReply(71, 41, 72, "na\xC3\xAFve \xE6\x96\x87.txt", 5000000000LL),
       [&] { return req_update_file(kDir, L"na\u00efve \u6587.txt", 5000000000LL, digest, &update_out); },
       [&](const Package& p) {
         const UpdateFile& u = p.update_file();
         EXPECT_EQ(u.token(), "session-token");
         EXPECT_EQ(u.pdirid(), 41);
         EXPECT_EQ(u.group_id(), 42);
         // The wide name must arrive as UTF-8: U+00EF becomes C3 AF and U+6587 becomes E6 96 87.
         EXPECT_EQ(u.file_name(), "na\xC3\xAFve \xE6\x96\x87.txt");
         EXPECT_EQ(u.size(), 5000000000LL);
         // The length is passed explicitly because the digest contains a zero byte.
         EXPECT_EQ(u.hash(), std::string(reinterpret_cast<const char*>(digest), 20));
         EXPECT_FALSE(u.has_sample_hash());
         EXPECT_FALSE(u.has_up_hadoop());
       },
       [&] {
         // FileRegisteredReply was given file 71, parent 41, group 72, while FileIds holds file,
         // group, parent. These checks catch an exchange of the last two.
         EXPECT_EQ(update_out.file_id, 71);
         EXPECT_EQ(update_out.grp_id, 72);
         EXPECT_EQ(update_out.pdir_id, 41);
       }},
      {"create_oneway_root", PKG_CREATE_ONEWAY_ROOT, ReplyFrame(PKG_REPLY_CREATE_ONEWAY_ROOT, oneway_reply),
       [&] { return req_create_oneway_root(L"backup", &oneway_out); },
       [](const Package& p) {
         EXPECT_EQ(p.create_oneway_root().token(), "session-token");
         EXPECT_EQ(p.create_oneway_root().dir_name(), "backup");
       },
       [&] {
         EXPECT_EQ(oneway_out.dir_id, 81);
         EXPECT_EQ(oneway_out.grp_id, 82);
       }},
      {"create_directory", PKG_CREATE_DIRECTORY, ReplyFrame(PKG_REPLY_CREATE_DIRECTORY, create_reply),
       [&] { return req_create_directory(kDir, L"sub", &created_out); },
       [](const Package& p) {
         EXPECT_EQ(p.create_directory().parent_dirid(), 41);
         EXPECT_EQ(p.create_directory().group_id(), 42);
         EXPECT_EQ(p.create_directory().dir_name(), "sub");
       },
       [&] {
         // The ids come from the reply, 91 and 92, and differ from the parent's 41 and 42, so
         // returning the parent's ids would be noticed.
         EXPECT_EQ(created_out.dir_id, 91);
         EXPECT_EQ(created_out.grp_id, 92);
       }},
      {"del_dir", PKG_DEL_DIR, OkReply<ReplyDelDir>(PKG_REPLY_DEL_DIR), [&] { return req_del_dir(kDir); },
       [](const Package& p) {
         EXPECT_EQ(p.del_dir().dir_id(), 41);
         EXPECT_EQ(p.del_dir().grp_id(), 42);
         // The permanent field must stay unset, as the request is meant to move the entry into the
         // recycle bin.
         EXPECT_FALSE(p.del_dir().has_permanent());
       },
       [] {}},
      {"del_file", PKG_DEL_FILE, OkReply<ReplyDelFile>(PKG_REPLY_DEL_FILE), [&] { return req_del_file(kFile); },
       [](const Package& p) {
         EXPECT_EQ(p.del_file().file_id(), 51);
         EXPECT_EQ(p.del_file().grp_id(), 52);
         EXPECT_FALSE(p.del_file().has_permanent());
       },
       [] {}},
      {"rename_dir", PKG_RENAME_DIR, OkReply<ReplyRenameDir>(PKG_REPLY_RENAME_DIR),
       [&] { return req_rename_dir(kDir, L"new"); },
       [](const Package& p) {
         EXPECT_EQ(p.rename_dir().dirid(), 41);
         EXPECT_EQ(p.rename_dir().group_id(), 42);
         EXPECT_EQ(p.rename_dir().dirname(), "new");
       },
       [] {}},
      {"rename_file", PKG_RENAME_FILE, OkReply<ReplyRenameFile>(PKG_REPLY_RENAME_FILE),
       [&] { return req_rename_file(kFile, L"new.txt"); },
       [](const Package& p) {
         EXPECT_EQ(p.rename_file().fileid(), 51);
         EXPECT_EQ(p.rename_file().group_id(), 52);
         EXPECT_EQ(p.rename_file().filename(), "new.txt");
       },
       [] {}},
      {"move_dir", PKG_MOVE_DIR, ReplyFrame(PKG_REPLY_MOVE_DIR, move_dir_reply),
       [&] { return req_move_dir(kDir, kNewParent, L"", &moved_dir_out); },
       [](const Package& p) {
         const MoveDir& m = p.move_dir();
         EXPECT_EQ(m.dir_id(), 41);
         EXPECT_EQ(m.grp_id(), 42);
         EXPECT_EQ(m.new_pdir_id(), 61);
         EXPECT_EQ(m.new_grp_id(), 62);
         EXPECT_TRUE(m.has_new_name()) << "set even when empty";
       },
       [&] {
         EXPECT_EQ(moved_dir_out.dir_id, 101);
         EXPECT_EQ(moved_dir_out.grp_id, 102);
       }},
      {"move_file", PKG_MOVE_FILE, ReplyFrame(PKG_REPLY_MOVE_FILE, move_file_reply),
       [&] { return req_move_file(kFile, kNewParent, L"moved.txt", &moved_file_out); },
       [](const Package& p) {
         const MoveFile& m = p.move_file();
         EXPECT_EQ(m.file_id(), 51);
         EXPECT_EQ(m.grp_id(), 52);
         EXPECT_EQ(m.new_pdir_id(), 61);
         EXPECT_EQ(m.new_grp_id(), 62);
         EXPECT_EQ(m.new_name(), "moved.txt");
       },
       [&] {
         EXPECT_EQ(moved_file_out.file_id, 111);
         EXPECT_EQ(moved_file_out.grp_id, 112);
         EXPECT_EQ(moved_file_out.pdir_id, 113);
       }},
      {"used_size", PKG_GET_INFO_BY_CATEGORY, ReplyFrame(PKG_REPLY_GET_INFO_BY_CATEGORY, used_reply),
       [&] { return req_used_size(&used_out); },
       [](const Package& p) {
         EXPECT_EQ(p.get_info_by_category().token(), "session-token");
         EXPECT_EQ(p.get_info_by_category().grp_id(), 0);
         EXPECT_EQ(p.get_info_by_category().category(), 3);
       },
       [&] { EXPECT_EQ(used_out, 123456789012) << "the first entry of that name"; }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script holds a single reply, and exactly one request must arrive: after a success no
    // token check follows and nothing is printed.
    const PeerRun run = RunWithPeer({{c.reply}}, c.call);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, "");
    // Stops the test when the count is wrong, because the lines below index the first request.
    ASSERT_EQ(run.requests.size(), 1u);
    EXPECT_EQ(run.requests[0].type(), c.request_type);
    c.check_sent(run.requests[0]);
    c.check_out();
  }
}

// ---- Failure codes ------------------------------------------------------------

TEST(Requests, RefusedRequestsReturnTheirOwnCodes) {
  ReplyListDir list_out;
  DirStruct status_out;
  ReplyFileAllVersion versions_out;
  VersionInfo version_out;
  WIN32_FIND_DATAW find_out{};
  std::string hash_out;
  // This text and the -7 values below are markers that no reply in this test supplies. Any of them
  // changing means a failed request wrote to its out argument.
  wchar_t path_out[260] = L"untouched";
  FileIds file_out{-7, -7, -7};
  DirIds dir_out{-7, -7};
  int64_t used_out = -7;
  const unsigned char digest[20] = {};
  struct Case {
    const char* name;
    // The number of the reply's package type. The latest version, status, hash and path cases
    // share 9 with file_versions because they are built on the same exchange.
    int reply_type;
    std::function<int()> call;
    int code;
    const char* refusal;
  };
  // The same refused exchange gives 7 from req_file_versions but -1 from the requests built on the
  // latest version, so the code belongs to the function called, not to the message. req_move_file
  // is absent because it prints a second line, which the common output check would reject; it has
  // its own test.
  const std::vector<Case> cases = {
      {"list_dir", 83, [&] { return req_list_dir(kDir, &list_out); }, -1, "LIST_DIR"},
      {"dir_status", 83, [&] { return req_dir_status(kDir, &status_out); }, -1, "LIST_DIR"},
      {"file_versions", 9, [&] { return req_file_versions(kFile, &versions_out); }, 7, "FILE_ALL_VERSION"},
      {"latest_version", 9, [&] { return req_latest_version(kFile, &version_out); }, -1, "FILE_ALL_VERSION"},
      {"file_status", 9, [&] { return req_file_status(kFile, &find_out); }, -1, "FILE_ALL_VERSION"},
      {"content_hash", 9, [&] { return req_content_hash(kFile, &hash_out); }, -1, "FILE_ALL_VERSION"},
      {"content_path", 9, [&] { return req_content_path(kFile, path_out); }, -1, "FILE_ALL_VERSION"},
      {"update_file", 71, [&] { return req_update_file(kDir, L"a", 1, digest, &file_out); }, -1, "UPDATE_FILE"},
      {"create_oneway_root", 99, [&] { return req_create_oneway_root(L"a", &dir_out); }, -1450,
       "CREATE_ONEWAY_ROOT"},
      {"create_directory", 15, [&] { return req_create_directory(kDir, L"a", &dir_out); }, -1450,
       "CREATE_DIRECTORY"},
      {"del_dir", 91, [&] { return req_del_dir(kDir); }, -1450, "DEL_DIR"},
      {"del_file", 89, [&] { return req_del_file(kFile); }, -1450, "DEL_FILE"},
      {"rename_dir", 41, [&] { return req_rename_dir(kDir, L"a"); }, -1, "RENAME_DIR"},
      {"rename_file", 39, [&] { return req_rename_file(kFile, L"a"); }, -1, "RENAME_FILE"},
      {"move_dir", 75, [&] { return req_move_dir(kDir, kNewParent, L"a", &dir_out); }, -5, "MOVE_DIR"},
      {"used_size", 127, [&] { return req_used_size(&used_out); }, -1450, "GET_INFO_BY_CATEGORY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused reply is a Package of the right type without its member,
    // which reads as the default instance (is_ok false).
    Package refused;
    refused.set_type(static_cast<PackType>(c.reply_type));
    // The second element answers the token check that the exchange sends after a refusal.
    const PeerRun run = RunWithPeer({{build_frame(refused.SerializeAsString())},
                                     {OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)}},
                                    c.call);
    EXPECT_EQ(run.result, c.code);
    EXPECT_EQ(run.output, std::string(c.refusal) + " Reply is _NOT_ OK!\n");
    EXPECT_EQ(run.requests.size(), 2u) << "the token check follows";
  }
  // Checked once after the loop, since nothing resets the variables between cases: dir_out serves
  // three of them, and a write by any one would still show here.
  EXPECT_EQ(std::wstring(path_out), L"untouched");
  EXPECT_EQ(file_out.file_id, -7);
  EXPECT_EQ(dir_out.dir_id, -7);
  EXPECT_EQ(used_out, -7);
}

// A registration the server undid because it could not store anything then
// (its storage failed) may well succeed later; any other refusal stands.
TEST(Requests, RegistrationRefusalsAreToldApartByWhatMayMendThem) {
  const unsigned char digest[20] = {};
  FileIds out;
  // Each error code is run through the single, the create-only and the batched registration. One
  // update column serves both the single and the batched form, which must agree.
  struct Case {
    const char* name;
    int err_code;
    int update;  // what req_update_file and req_update_files give
    int create;  // what req_create_file gives
  };
  // Only the name conflict separates the two columns: a create-only request reports
  // kFileNameTaken, while for req_update_file the same code is an ordinary refusal, -1.
  const std::vector<Case> cases = {
      {"storage failed", 100, kUpdateLater, kUpdateLater},  // ERR_SYS_ERROR
      {"no content file", 35, kUpdateNeedsContent, kUpdateNeedsContent},  // ERR_FILE_NEED_UPLOAD
      {"invalid name", 39, -1, -1},                         // ERR_INVALIDE_NAME
      {"name taken", 33, -1, kFileNameTaken},               // ERR_NAME_CONFLICT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyUpdateFile refused;
    refused.set_is_ok(false);
    refused.set_err_code(c.err_code);
    // The refusal followed by the answer to the token check. The two frames are kept as strings so
    // that all three runs below can play the same exchange.
    const std::vector<std::string> script{ReplyFrame(PKG_REPLY_UPDATE_FILE, refused),
                                          OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)};
    EXPECT_EQ(RunWithPeer({{script[0]}, {script[1]}}, [&] { return req_update_file(kDir, L"a", 1, digest, &out); })
                  .result,
              c.update);
    EXPECT_EQ(RunWithPeer({{script[0]}, {script[1]}}, [&] { return req_create_file(kDir, L"a", 1, digest, &out); })
                  .result,
              c.create);
    std::vector<int> results;
    // req_update_files returns nothing, so the callable returns a dummy 0 and the outcome is read
    // from results, which must hold one entry for the one file.
    RunWithPeer({{script[0]}, {script[1]}}, [&] {
      req_update_files(FilesNamed({L"a"}), &results);
      return 0;
    });
    EXPECT_EQ(results, std::vector<int>{c.update});
  }
}

// The error code goes on a line of its own after the exchange's refusal message. It does not alter
// the result, which stays -5.
TEST(Requests, MoveFilePrintsTheServersErrorCode) {
  ReplyMoveFile refused;
  refused.set_is_ok(false);
  refused.set_err_code(33);
  FileIds moved;
  const PeerRun run = RunWithPeer(
      {{ReplyFrame(PKG_REPLY_MOVE_FILE, refused)}, {OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)}},
      [&] { return req_move_file(kFile, kNewParent, L"x", &moved); });
  EXPECT_EQ(run.result, -5);
  EXPECT_EQ(run.output, "MOVE_FILE Reply is _NOT_ OK!\nerr_code=33\n");
}

// The exchange itself succeeds here, as is_ok is true; kDirGone comes from the deleted flag in the
// record. The status starts with id 1, so copying the reply's 41 into it would be noticed.
TEST(Requests, DirStatusOfADeletedDirectory) {
  ReplyListDir reply;
  reply.set_is_ok(true);
  *reply.mutable_current_dir() = MakeDir(41, 42, true);
  DirStruct status = MakeDir(1, 1);
  const PeerRun run = RunWithPeer({{ReplyFrame(PKG_REPLY_LIST_DIR, reply)}}, [&] { return req_dir_status(kDir, &status); });
  EXPECT_EQ(run.result, -3);
  EXPECT_EQ(status.dir_id(), 1);
}

// The trailing space makes the entry a near miss: a comparison by prefix would accept it and store
// 5. A missing entry still gives 0, so a caller that must recognise this case has to set the count
// beforehand.
TEST(Requests, UsedSizeWithoutItsEntryLeavesTheCountAlone) {
  ReplyGetInfoByCategory reply;
  reply.set_is_ok(true);
  CategoryInfo* entry = reply.add_category_info();
  entry->set_size(5);
  entry->set_category(3);
  entry->set_name("nimbora_used_size ");  // not exactly the name
  int64_t used = 77;
  const PeerRun run =
      RunWithPeer({{ReplyFrame(PKG_REPLY_GET_INFO_BY_CATEGORY, reply)}}, [&] { return req_used_size(&used); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(used, 77);
}

// ---- The latest version and what is derived from it ---------------------------

TEST(Requests, LatestVersionRules) {
  const VersionInfo old_version = MakeVersion(1, 3, Digest(1), 10);
  const VersionInfo new_version = MakeVersion(2, 4, Digest(2), 20);
  struct Case {
    const char* name;
    std::string reply;
    int result;
    int vercode;  // of the version handed out, when result is 0
  };
  // Every reply here is accepted by the exchange; the -2 results come from its contents. In the
  // moved case the reply names parent 54 where the caller holds 53. The two versions differ in
  // vercode, so taking the first instead of the last would give 1 instead of 2.
  const std::vector<Case> cases = {
      {"last element is the latest", VersionsReply({old_version, new_version}, kFile.pdir_id), 0, 2},
      {"deleted", VersionsReply({old_version}, kFile.pdir_id, true), -2, 0},
      {"moved to another parent", VersionsReply({old_version}, kFile.pdir_id + 1), -2, 0},
      {"no version at all", VersionsReply({}, kFile.pdir_id), -2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionInfo version;
    const PeerRun run = RunWithPeer({{c.reply}}, [&] { return req_latest_version(kFile, &version); });
    EXPECT_EQ(run.result, c.result);
    // A file that is gone is not a refused request, so no message is printed.
    EXPECT_EQ(run.output, "");
    // On failure the version is not written, so there is nothing to compare.
    if (c.result == 0) {
      EXPECT_EQ(version.vercode(), c.vercode);
    }
  }
}

TEST(Requests, FileStatusOfTheLatestVersion) {
  // 5 GiB + 7 bytes: both halves of the size are used. The time is truncated.
  const int64_t size = (int64_t{5} << 30) + 7;
  WIN32_FIND_DATAW data{};
  const PeerRun run = RunWithPeer({{VersionsReply({MakeVersion(1, size, Digest(3), 1700000000.9)}, kFile.pdir_id)}},
                                  [&] { return req_file_status(kFile, &data); });
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(data.dwFileAttributes, 128u);
  // 5 * 2^30 + 7 is 2^32 + 2^30 + 7, which puts 1 in the high half and 2^30 + 7 in the low half.
  EXPECT_EQ(data.nFileSizeHigh, 1u);
  EXPECT_EQ(data.nFileSizeLow, (1u << 30) + 7u);
  // Windows file times count 100-nanosecond steps from 1601, hence ten million per second plus the
  // distance to 1970. 1700000000.9 loses its fraction and gives 133444736000000000.
  const uint64_t expected = 1700000000ULL * 10000000ULL + 116444736000000000ULL;
  for (const FILETIME& t : {data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime}) {
    EXPECT_EQ((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime, expected);
  }
}

// The older version has another digest, so a path built from the first element would not match.
// The bytes include 00 and 01, which must keep both hex digits.
TEST(Requests, ContentPathOfTheLatestDigest) {
  std::string digest(20, '\0');
  const unsigned char bytes[20] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0x00, 0xFF,
                                   0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0};
  // Copied by length because the byte at index 8 is zero and would end a C string early.
  std::memcpy(digest.data(), bytes, 20);
  wchar_t path[260];
  const PeerRun run = RunWithPeer({{VersionsReply({MakeVersion(1, 1, Digest(9), 0), MakeVersion(2, 1, digest, 0)},
                                                  kFile.pdir_id)}},
                                  [&] { return req_content_path(kFile, path); });
  ASSERT_EQ(run.result, 0);
  // The first three bytes name the nested directories and are repeated in the file name, which
  // holds all 40 digits. The whole path is 9 + 1 + 40 = 50 characters.
  EXPECT_EQ(std::wstring(path), L"\\ab\\cd\\ef\\abcdef012345678900ff102030405060708090a0");
}

// Tries digests shorter and longer than 20 bytes. The result is -1 rather than -2, because the
// file still exists in its place and only its digest cannot be turned into a path.
TEST(Requests, ContentOfADigestThatIsNotTwentyBytesIsRefused) {
  for (const std::string& digest : {std::string(), std::string("ab"), std::string(21, 'x')}) {
    wchar_t path[260] = L"untouched";
    const PeerRun run = RunWithPeer({{VersionsReply({MakeVersion(1, 1, digest, 0)}, kFile.pdir_id)}},
                                    [&] { return req_content_path(kFile, path); });
    EXPECT_EQ(run.result, -1) << digest.size();
    EXPECT_EQ(std::wstring(path), L"untouched");
  }
}

// ---- Names --------------------------------------------------------------------

TEST(Requests, NameOf259BytesIsSentWhole) {
  // 86 three-byte characters and one ASCII letter: 259 bytes.
  std::wstring name(86, L'\u6587');
  name += L'z';
  ReplyRenameDir reply;
  const PeerRun run = RunWithPeer({{OkReply<ReplyRenameDir>(PKG_REPLY_RENAME_DIR)}},
                                  [&] { return req_rename_dir(kDir, name.c_str()); });
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run.requests[0].rename_dir().dirname().size(), 259u);
  // The first 85 characters take 255 bytes, so the rest must be the last three-byte character and
  // the letter. This shows that the end of the name was not cut.
  EXPECT_EQ(run.requests[0].rename_dir().dirname().substr(255), "\xE6\x96\x87z");
}

// 87 characters of three bytes make 261. The name is refused before anything is sent, so the
// peer's prepared reply stays unused and no request is recorded.
TEST(Requests, NameBeyond259BytesIsNotSentCut) {
  const std::wstring name(87, L'\u6587');  // 261 bytes
  const PeerRun run = RunWithPeer({{OkReply<ReplyRenameDir>(PKG_REPLY_RENAME_DIR)}},
                                  [&] { return req_rename_dir(kDir, name.c_str()); });
  EXPECT_EQ(run.result, -1);
  EXPECT_TRUE(run.requests.empty());
}

// Files registered together: each result is its own reply's, and a refusal
// is followed by the token check once the replies are in. A name the store
// cannot take is not sent.
TEST(RequestsTest, FilesRegisteredTogetherGetTheirOwnResults) {
  // After the copy and the swap below, the order is one, the overlong name, three, two. Putting
  // the unsendable file in the middle makes the positions of files and of sent requests differ
  // from there on.
  std::vector<FileUpdate> files(4);
  const wchar_t* names[] = {L"one", L"two", L"three"};
  for (int i = 0; i < 3; ++i) {
    files[i].parent = DirIds{41, 42};
    files[i].name = names[i];
    files[i].size = i + 1;
    files[i].digest[0] = static_cast<unsigned char>(i);
  }
  files[3] = files[0];
  files[3].name = std::wstring(300, L'x');  // over 259 UTF-8 bytes
  std::swap(files[1], files[3]);             // the unsendable one second
  std::vector<int> results;
  // The script follows the requests actually sent, not the list of files: one is registered, three
  // is refused, two is registered, and the last element answers the token check. The overlong name
  // has no reply.
  const PeerRun run = RunWithPeer({{FileRegisteredReply(1, 41, 42, "one", 1)},
                                   {OkReply<ReplyUpdateFile>(PKG_REPLY_UPDATE_FILE, false)},
                                   {FileRegisteredReply(3, 41, 42, "two", 2)},
                                   {OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)}},
                                  [&] {
                                    req_update_files(files, &results);
                                    return 0;
                                  });
  // Results keep the positions of files: the second is -1 because it was never sent, the third
  // because the server refused it. The last one must still get its own reply's 0 after both
  // failures.
  EXPECT_EQ(results, (std::vector<int>{0, -1, -1, 0}));
  ASSERT_EQ(run.requests.size(), 4u);
  const char* sentNames[] = {"one", "three", "two"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run.requests[i].type(), PKG_UPDATE_FILE) << i;
    EXPECT_EQ(run.requests[i].update_file().file_name(), sentNames[i]) << i;
    EXPECT_EQ(run.requests[i].update_file().pdirid(), 41) << i;
  }
  // The refusal was the second reply, yet the token check is the fourth request: it waits until
  // the replies of the whole batch have been read, so that its own reply cannot be mixed up with
  // theirs.
  EXPECT_EQ(run.requests[3].type(), PKG_CHECK_TOKEN_REQ);
  // Only the server's refusal prints a message; the name that was never sent adds nothing to the
  // output.
  EXPECT_EQ(run.output, "UPDATE_FILE Reply is _NOT_ OK!\n");
}

}  // namespace
