/*
 * Runs the exchange against a scripted peer on the loopback address and checks the result code,
 * the printed text and often what the peer received. The helpers first build whole reply frames;
 * RunWithPeer then plays them back as a list of answers, one inner list for each request. Tests
 * that need several connections, or control over when the peer reads and writes, script a
 * ScriptedPeer themselves and call vs_connect, the requests and vs_close in that order. Calls go
 * through the req_ wrappers, so the codes expected are mostly the wrappers' own: -1 for a refused
 * listing, kChangeOutcomeUnknown for a deletion whose reply could not be used.
 */
#include "protocol/exchange.h"

#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "protocol/peer_session.h"
#include "protocol/requests.h"
#include "protocol/transport.h"

namespace {

using namespace comm_web2vs;

// A good listing with one subdirectory, whose name tells the tests which reply was read. It sets
// no current_dir, and the exchange still accepts it as the answer to ListRoot.
std::string ListReply(const std::string& subdir_name) {
  ReplyListDir reply;
  reply.set_is_ok(true);
  DirStruct* dir = reply.add_subdirs();
  dir->set_dir_id(5);
  dir->set_grp_id(6);
  dir->set_pdir_id(1);
  dir->set_grp_root(0);
  dir->set_action_id(0);
  dir->set_finish_id(0);
  dir->set_time(0);
  dir->set_name(subdir_name);
  dir->set_special_type(0);
  dir->set_is_del(false);
  return ReplyFrame(PKG_REPLY_LIST_DIR, reply);
}

// Type 35 answers neither a listing (83) nor a deletion (89), so both requests see this
// well-formed frame as a stray.
std::string StrayTokenReply() {
  ReplyUpdateToken stray;
  stray.set_is_ok(true);
  stray.set_token("late");
  return ReplyFrame(PKG_REPLY_UPDATE_TOKEN, stray);
}

// Stands for the requests that only read: if its reply is lost it may be asked again, so tests
// about a single failure use DeleteAFile instead.
int ListRoot(ReplyListDir* reply) { return req_list_dir(DirIds{0, 0}, reply); }

// A change: a failed exchange of it is not repeated (a read would be asked
// again on a new connection), so its failures show as they are.
int DeleteAFile() { return req_del_file(FileIds{1, 2, 3}); }

// The matching good reply to DeleteAFile. Placed behind stray frames it must stay unread; with a
// bit flipped it becomes the bad CRC case.
std::string FileDeleted() { return OkReply<ReplyDelFile>(PKG_REPLY_DEL_FILE); }

TEST(VsRequest, OneStrayReplyIsSkipped) {
  ReplyListDir reply;
  // Both frames answer the one request, so the stray is read first and the listing second.
  const PeerRun run = RunWithPeer({{StrayTokenReply(), ListReply("docs")}}, [&] { return ListRoot(&reply); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, "PKG_REPLY_LIST_DIR Unmatch reply type, should 83, but 35, once more\n");
  ASSERT_EQ(reply.subdirs_size(), 1);
  EXPECT_EQ(reply.subdirs(0).name(), "docs");
}

TEST(VsRequest, TwoStrayRepliesFail) {
  // The third frame is the right reply. The request must fail all the same, which shows that
  // reading stops at the second mismatch: 35 is skipped, 91 gives up, 89 is never reached.
  const PeerRun run = RunWithPeer({{StrayTokenReply(), OkReply<ReplyDelDir>(PKG_REPLY_DEL_DIR), FileDeleted()}},
                                  [&] { return DeleteAFile(); });
  EXPECT_EQ(run.result, kChangeOutcomeUnknown);
  EXPECT_EQ(run.output,
            "PKG_REPLY_DEL_FILE Unmatch reply type, should 89, but 35, once more\n"
            "PKG_REPLY_DEL_FILE Unmatch reply type again, should 89, but 91, \n");
}

// Two stray replies fail the request and end its connection, leaving its
// late reply unread: the next request goes out on a new connection, where
// its own reply is the first.
TEST(VsRequest, FailedRequestEndsItsConnectionAndTheNextUsesANewOne) {
  std::vector<Package> seen;
  bool closedByClient = false;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) {
        Package request;
        if (!connection.ReadRequest(&request)) return;
        seen.push_back(request);
        // All three frames go out in one write, so the deletion's own reply is already on its way
        // when the client gives up. Only dropping the connection keeps it away from the next
        // request.
        connection.Write(StrayTokenReply() + OkReply<ReplyDelDir>(PKG_REPLY_DEL_DIR) + FileDeleted());
        closedByClient = connection.ClosedByClient();
      },
      [&](PeerConnection& connection) {
        Package request;
        if (!connection.ReadRequest(&request)) return;
        seen.push_back(request);
        // The name "fresh" is sent on the second connection only, so finding it in the listing
        // proves where the reply came from. This script answers a single request; a repeated
        // deletion would have used it up.
        connection.Write(ListReply("fresh"));
      }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
  ReplyListDir second;
  const int first_result = DeleteAFile();
  const int second_result = ListRoot(&second);
  testing::internal::GetCapturedStdout();
  vs_close();
  EXPECT_EQ(first_result, kChangeOutcomeUnknown);
  EXPECT_TRUE(closedByClient);
  EXPECT_EQ(second_result, 0);
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_EQ(second.subdirs_size(), 1);
  EXPECT_EQ(second.subdirs(0).name(), "fresh");
}

// A group of registrations whose second reply is spoiled: the first is
// registered, the others have an unknown outcome, and nothing more is read
// from the connection (the third reply stays unread). A reply out of step
// with its request (the first one sent twice) is spoiled as well: taken for
// the second, it would say that file was registered.
TEST(VsRequestTogether, SpoiledReplyInAGroupEndsTheConnection) {
  // Flipping one bit of the last byte leaves the frame's header and length as they were, so the
  // frame is read whole and then fails its CRC.
  std::string bad_crc = FileRegisteredReply(2, 0, 6, "b", 0);
  bad_crc.back() ^= 1;
  enum class Spoil { kBadCrc, kCut, kFirstTwice };
  struct Case {
    const char* name;
    Spoil spoil;
    const char* printed;
  } cases[] = {
      {"bad crc", Spoil::kBadCrc, "PKG_REPLY_UPDATE_FILE Receive Reply Fail!"},
      {"cut after the first", Spoil::kCut, "PKG_REPLY_UPDATE_FILE Receive Reply Fail!"},
      {"the first reply twice", Spoil::kFirstTwice, "PKG_REPLY_UPDATE_FILE Reply out of step with its request"},
  };
  for (const Case& c : cases) {
    bool closedByClient = false;
    size_t requests = 0;
    ScriptedPeer peer([&](PeerConnection& connection) {
      Package request;
      // Takes in all three requests before the first reply is written. A client that waited for
      // each reply before sending the next request would get stuck here.
      for (int i = 0; i < 3 && connection.ReadRequest(&request); ++i) ++requests;
      const std::string first = FileRegisteredReply(1, 0, 6, "a", 0);
      connection.Write(first);
      if (c.spoil == Spoil::kCut) {
        connection.Close();
        // In this case the peer closes first, so the flag is set by hand to satisfy the check
        // shared by all cases.
        closedByClient = true;
        return;
      }
      // The third reply is intact and follows at once, yet its file must still come out as
      // unknown: once one reply is spoiled, the later ones can't be matched to their requests.
      connection.Write((c.spoil == Spoil::kBadCrc ? bad_crc : first) + FileRegisteredReply(3, 0, 6, "c", 0));
      closedByClient = connection.ClosedByClient();
    });
    testing::internal::CaptureStdout();
    ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
    std::vector<int> results;
    req_update_files(FilesNamed({L"a", L"b", L"c"}), &results);
    // Read before vs_close, which would end the connection anyway and make the check meaningless.
    const bool connected = vs_connected();
    const std::string output = testing::internal::GetCapturedStdout();
    vs_close();
    // The peer's script writes requests and closedByClient, so it must have finished before they
    // are compared.
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(requests, 3u) << c.name;
    EXPECT_EQ(results, (std::vector<int>{0, kUpdateOutcomeUnknown, kUpdateOutcomeUnknown})) << c.name;
    EXPECT_FALSE(connected) << c.name;
    EXPECT_TRUE(closedByClient) << c.name;
    EXPECT_NE(output.find(c.printed), std::string::npos) << c.name << output;
  }
}

// Listings asked together, the first one's reply sent twice: the copy,
// which names another directory, is not taken for the second listing's
// reply. That listing is asked again on a new connection.
TEST(VsRequestTogether, AListingOutOfStepWithItsRequestIsAskedAgain) {
  // Unlike ListReply this fills in current_dir, the part that says whose listing it is. For dir_id
  // 7 the child becomes directory 70 with parent 7.
  auto listingOf = [](int64_t dir_id, const std::string& subdir) {
    ReplyListDir reply;
    reply.set_is_ok(true);
    DirStruct* current = reply.mutable_current_dir();
    current->set_dir_id(dir_id);
    current->set_grp_id(0);
    current->set_pdir_id(0);
    current->set_grp_root(0);
    current->set_action_id(0);
    current->set_finish_id(0);
    current->set_time(0);
    current->set_name("d" + std::to_string(dir_id));
    current->set_special_type(0);
    current->set_is_del(false);
    DirStruct* child = reply.add_subdirs();
    *child = *current;
    child->set_dir_id(dir_id * 10);
    child->set_pdir_id(dir_id);
    child->set_name(subdir);
    return ReplyFrame(PKG_REPLY_LIST_DIR, reply);
  };
  std::vector<int64_t> askedAgain;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) {
        Package request;
        for (int i = 0; i < 2 && connection.ReadRequest(&request); ++i) {
        }
        // Both frames have the right type and a good CRC; only the directory they name shows that
        // the second does not answer the request for 8.
        connection.Write(listingOf(7, "of-seven") + listingOf(7, "of-seven"));
        connection.ClosedByClient();
      },
      [&](PeerConnection& connection) {
        Package request;
        // Keeps serving until no request comes, so a needless repeat of directory 7 would also
        // land in askedAgain and fail the test.
        while (connection.ReadRequest(&request, std::chrono::seconds(5))) {
          askedAgain.push_back(request.list_dir().dir_id());
          connection.Write(listingOf(request.list_dir().dir_id(), "of-eight"));
        }
      }});
  testing::internal::CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
  std::vector<ReplyListDir> replies;
  std::vector<int> results;
  req_list_dirs({DirIds{7, 0}, DirIds{8, 0}}, &replies, &results);
  const std::string output = testing::internal::GetCapturedStdout();
  vs_close();
  ASSERT_TRUE(peer.WaitDone());
  // Listing 7 keeps its reply from the first connection and listing 8 gets its own from the
  // second, so the caller sees two plain successes.
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(askedAgain, std::vector<int64_t>{8});
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(replies[1].subdirs_size(), 1);
  EXPECT_EQ(replies[1].subdirs(0).name(), "of-eight");
  EXPECT_NE(output.find("PKG_REPLY_LIST_DIR Reply out of step with its request"), std::string::npos) << output;
}

// A late copy of one directory's creation reply, read as the reply of the
// next creation: it names another directory, so the next one's outcome is
// unknown (its caller settles it by a listing) instead of taking the other
// directory's identifiers for its own.
TEST(VsRequest, ACreationReplyNamingAnotherDirectoryIsOutOfStep) {
  // The identifier and the name vary while the parent stays 5, so the name is what sets the late
  // copy apart from the reply wanted.
  auto created = [](int64_t id, const std::string& name) {
    ReplyCreateDirectory reply;
    reply.set_is_ok(true);
    DirectoryInfo* dir = reply.mutable_dir();
    dir->set_dirid(id);
    dir->set_dir_name(name);
    dir->set_parent_dirid(5);
    dir->set_create_time(0);
    dir->set_finish_id(0);
    dir->set_actionid(0);
    dir->set_group_id(0);
    return ReplyFrame(PKG_REPLY_CREATE_DIRECTORY, reply);
  };
  ScriptedPeer peer([&](PeerConnection& connection) {
    Package request;
    if (!connection.ReadRequest(&request)) return;
    connection.Write(created(7, "first"));
    if (!connection.ReadRequest(&request)) return;
    // The late copy comes ahead of the true reply for "second". The type matches, so the rule of
    // skipping one stray does not apply and the true reply is not read.
    connection.Write(created(7, "first") + created(8, "second"));
    connection.ClosedByClient();
  });
  testing::internal::CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
  DirIds first, second;
  const int made_first = req_create_directory(DirIds{5, 0}, L"first", &first);
  const int made_second = req_create_directory(DirIds{5, 0}, L"second", &second);
  const std::string output = testing::internal::GetCapturedStdout();
  vs_close();
  EXPECT_EQ(made_first, 0);
  EXPECT_EQ(first.dir_id, 7);
  // A creation changes something, so unlike the listing above it is not asked again.
  EXPECT_EQ(made_second, kCreateOutcomeUnknown);
  // The rejected reply's identifiers must not reach the caller's output either.
  EXPECT_NE(second.dir_id, 7);
  EXPECT_NE(output.find("PKG_REPLY_CREATE_DIRECTORY Reply out of step with its request"), std::string::npos)
      << output;
}

TEST(VsRequest, RefusedReplyRunsTheTokenCheck) {
  ReplyCheckToken check;
  check.set_is_ok(false);
  check.set_username("alice");
  ReplyListDir reply;
  // The first answer refuses the listing and the second serves the token check that follows. The
  // caller still gets the listing's own failure, -1, whatever the check finds.
  const PeerRun run = RunWithPeer(
      {{OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR, false)}, {ReplyFrame(PKG_REPLY_CHECK_TOKEN, check)}},
      [&] { return ListRoot(&reply); }, "tok-123");
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.output, "LIST_DIR Reply is _NOT_ OK!\nToken(user='alice') invalid!\n");
  ASSERT_EQ(run.requests.size(), 2u);
  EXPECT_EQ(run.requests[1].type(), PKG_CHECK_TOKEN_REQ);
  // The check carries the session token given to RunWithPeer.
  EXPECT_EQ(run.requests[1].check_token_req().token(), "tok-123");
}

TEST(VsRequest, RefusedReplyWithValidTokenPrintsOnlyTheRefusal) {
  ReplyListDir reply;
  const PeerRun run = RunWithPeer(
      {{OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR, false)}, {OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN)}},
      [&] { return ListRoot(&reply); });
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.output, "LIST_DIR Reply is _NOT_ OK!\n");
}

TEST(VsRequest, RefusedTokenCheckDoesNotCheckAgain) {
  // The empty second answer leaves room for another request, so the count of one below shows that
  // the refused check did not start a new one.
  const PeerRun run = RunWithPeer({{OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN, false)}, {}},
                                  [] { return req_check_token(); });
  EXPECT_EQ(run.result, kRequestFailed);
  EXPECT_EQ(run.output, "Token(user='') invalid!\n");
  EXPECT_EQ(run.requests.size(), 1u);
}

TEST(VsRequest, ReplyOfTheRightTypeWithoutItsMemberIsNotOk) {
  // Only the type is set. The missing member counts as a reply that is not OK rather than as a
  // parse failure, so the token check runs and needs the second answer.
  Package empty;
  empty.set_type(PKG_REPLY_LIST_DIR);
  ReplyListDir reply;
  const PeerRun run = RunWithPeer({{build_frame(empty.SerializeAsString())}, {OkReply<ReplyCheckToken>(11)}},
                                  [&] { return ListRoot(&reply); });
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.output, "LIST_DIR Reply is _NOT_ OK!\n");
}

TEST(VsRequest, ReplyWithoutIsOkFailsToParse) {
  ReplyDelFile no_is_ok;  // is_ok is required and left out
  const PeerRun run = RunWithPeer({{ReplyFrame(PKG_REPLY_DEL_FILE, no_is_ok)}}, [&] { return DeleteAFile(); });
  // The deletion had been sent, so an unreadable reply leaves its outcome unknown; it is not
  // treated as a refusal.
  EXPECT_EQ(run.result, kChangeOutcomeUnknown);
  EXPECT_EQ(run.output, "PKG_REPLY_DEL_FILE PB Parse Fail!\n");
  EXPECT_EQ(run.requests.size(), 1u) << "no token check after a parse failure";
}

// A protobuf tag is the field number times 8 plus the wire type: 200 * 8 + 0 = 1600, written as
// the varint C0 0C, and 201 * 8 + 2 = 1610, written as CA 0C. The explicit lengths 3 and 6 count
// the bytes of each field.
TEST(VsRequest, UnknownFieldsOfANewerServerAreSkipped) {
  // Field 200 (varint 1) and field 201 (length-delimited "new") appended.
  const std::string extra = std::string("\xC0\x0C\x01", 3) + std::string("\xCA\x0C\x03new", 6);
  ReplyListDir reply;
  // The extra fields are appended before build_frame, so the frame covers them and only the parser
  // has to cope with them.
  const PeerRun run = RunWithPeer({{build_frame(PackagePayload(PKG_REPLY_LIST_DIR, [] {
                                     ReplyListDir r;
                                     r.set_is_ok(true);
                                     return r;
                                   }()) + extra)}},
                                  [&] { return ListRoot(&reply); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(reply.subdirs_size(), 0);
  EXPECT_EQ(reply.subfiles_size(), 0);
}

TEST(VsRequest, TransportFailuresNameTheReply) {
  std::string bad_crc = FileDeleted();
  bad_crc.back() ^= 1;
  struct Case {
    const char* name;
    std::string frame;
    std::string output;
  };
  // Each case breaks a different layer: the checksum, the frame header, and the Package inside a
  // good frame. The header case prints a line of its own before the exchange's line. The request
  // was sent in all three, hence the same result.
  const std::vector<Case> cases = {
      {"bad crc", bad_crc, "PKG_REPLY_DEL_FILE Receive Reply Fail!\n"},
      {"zero header", std::string(2, '\0') + "garbage",
       "pkt header parse error!\nPKG_REPLY_DEL_FILE Receive Reply Fail!\n"},
      {"not a Package", build_frame("\xFF\xFF\xFF"), "PKG_REPLY_DEL_FILE PB Parse Fail!\n"},
  };
  for (const auto& c : cases) {
    const PeerRun run = RunWithPeer({{c.frame}}, [&] { return DeleteAFile(); });
    EXPECT_EQ(run.result, kChangeOutcomeUnknown) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
}

TEST(VsRequest, ZeroHeaderEndsTheConnectionAndTheNextRequestWorks) {
  auto answer = [](std::string frame) {
    return [frame](PeerConnection& connection) {
      Package request;
      if (connection.ReadRequest(&request)) connection.Write(frame);
    };
  };
  // The 5000 bytes after the zero header stay behind on the first connection. The listing succeeds
  // only if none of them are read as the start of its reply.
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{answer(std::string(2, '\0') + std::string(5000, 'g')),
                                                      answer(ListReply("ok"))});
  testing::internal::CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
  ReplyListDir reply;
  const int first = DeleteAFile();
  const int second = ListRoot(&reply);
  testing::internal::GetCapturedStdout();
  vs_close();
  EXPECT_EQ(first, kChangeOutcomeUnknown);
  EXPECT_EQ(second, 0);
  ASSERT_EQ(reply.subdirs_size(), 1);
}

// No vs_connect here, so the send itself fails. The message names the request type instead of the
// reply type, and the result is -5 rather than an unknown outcome because nothing reached a
// server.
TEST(VsRequest, SendFailureWithoutConnection) {
  FileIds moved;
  testing::internal::CaptureStdout();
  const int rc = req_move_file(FileIds{1, 2, 3}, DirIds{4, 5}, L"n", &moved);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -5);
  EXPECT_EQ(output, "PKG_MOVE_FILE Send Request Fail!\nerr_code=-1\n");
}

}  // namespace
