// The upload against a scripted server: what is sent for the top directory,
// what is left in the finish directory when the server refuses a
// registration or a sub-directory, and how registrations whose replies were
// lost are settled.
#include "paxload/upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "paxload/content_copy.h"
#include "protocol/transport.h"
#include "protocol/peer_session.h"

namespace {

using namespace comm_web2vs;

// Each byte becomes one wide character with no decoding, and Narrow drops back to one byte per
// character. The two undo each other for ASCII, and the names this test makes are ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// An existing file is emptied first, so a second write to the same path leaves nothing of the
// longer old content behind.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as the empty string. Comparing the result with non-empty
// bytes therefore also proves that the file exists.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers the creation of a normal directory, top or below. The ids given here are what the client
// must name as the parent in later requests: after DirectoryCreated(5, 6), a file in the top
// directory is expected with pdirid 5 and group_id 6.
std::string DirectoryCreated(int64_t dirId, int64_t groupId) {
  ReplyCreateDirectory reply;
  reply.set_is_ok(true);
  DirectoryInfo* d = reply.mutable_dir();
  d->set_dirid(dirId);
  d->set_create_time(0);
  d->set_finish_id(0);
  d->set_actionid(0);
  d->set_group_id(groupId);
  return ReplyFrame(PKG_REPLY_CREATE_DIRECTORY, reply);
}

// A one-way root has its own reply type, which carries a full DirStruct instead of a
// DirectoryInfo. Its name is that of the input directory SetUp makes.
std::string OnewayRootCreated(int64_t dirId, int64_t groupId) {
  ReplyCreateOnewayRoot reply;
  reply.set_is_ok(true);
  DirStruct* d = reply.mutable_dir_info();
  d->set_dir_id(dirId);
  d->set_grp_id(groupId);
  d->set_pdir_id(0);
  d->set_grp_root(0);
  d->set_action_id(0);
  d->set_finish_id(0);
  d->set_time(0);
  d->set_name("photos");
  d->set_special_type(2);
  d->set_is_del(false);
  return ReplyFrame(PKG_REPLY_CREATE_ONEWAY_ROOT, reply);
}

// The scripts place this after a refusal or an undone registration, because the client then sends
// a token check before it goes on. Without it such a script would be one reply short.
const std::string kTokenValid = OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN);

// Googletest builds a new fixture for each test, so each has its own temporary tree with an empty
// input and an empty finish directory. Passes of a loop inside one test share that tree, and
// content files from an earlier pass are still there in the next.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/paxload_upload_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    input_ = root_ + "/photos";
    finish_ = root_ + "/finish";
    ASSERT_EQ(mkdir(input_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(finish_.c_str(), 0755), 0);
  }
  // Input and finish directory both lie below root_, so one removal clears them. It goes by root_
  // because a test may point finish_ elsewhere.
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }

  // The content path of bytes in this test's finish directory.
  std::string ContentOf(const std::string& bytes) {
    // The path is derived from the SHA-1 of the bytes alone, so tests can look for a content file
    // whether or not the run placed one. Equal bytes give the same path, and different inputs are
    // kept apart by their digests.
    uint8_t digest[kSha1DigestSize];
    HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest);
    std::wstring path;
    EXPECT_TRUE(l_ContentPath(Wide(finish_).c_str(), digest, &path));
    return Narrow(path);
  }

  // Runs one upload against a peer that plays the script. Each inner list answers one request, in
  // order, so a test can compare the number of requests with the number of lists. finish_ is read
  // at the time of the call, which lets a test change it first. The tally comes back through the
  // pointer because the return value holds the recorded requests.
  PeerRun Upload(std::vector<std::vector<std::string>> replies, const std::string& input, int32_t dirId,
                 int32_t groupId, UploadTally* tally) {
    return RunWithPeer(std::move(replies), [&] {
      *tally = upload_root(Wide(input).c_str(), dirId, groupId, Wide(finish_).c_str());
      return 0;
    });
  }

  std::string root_, input_, finish_;
};

TEST_F(UploadTest, TopDirectoryRequestFollowsTheTarget) {
  // The different spellings of the input path must all yield the top name "photos". Only the pair
  // (-1, -1) asks for a one-way root: (-1, 0) is still an ordinary parent. -2147483647 - 1 is the
  // smallest int32_t, written so because 2147483648 does not fit an int; it checks that the sign
  // survives the widening to 64 bits.
  struct Case {
    std::string input;  // relative to the test's root
    int32_t dirId, groupId;
    int expectedType;
    int64_t parentDirId, parentGroupId;
  } cases[] = {
      {"photos", -1, -1, PKG_CREATE_ONEWAY_ROOT, 0, 0},
      {"photos/", 0, 0, PKG_CREATE_DIRECTORY, 0, 0},
      {"photos//", 12, 3, PKG_CREATE_DIRECTORY, 12, 3},
      {"photos/.", -2147483647 - 1, -7, PKG_CREATE_DIRECTORY, -2147483647LL - 1, -7},
      {"photos/../photos", -1, 0, PKG_CREATE_DIRECTORY, -1, 0},
  };
  for (const auto& c : cases) {
    // The scripted reply has to be of the type that belongs to the request, or the client could
    // not take the top directory as created.
    const std::string reply = c.expectedType == PKG_CREATE_ONEWAY_ROOT ? OnewayRootCreated(5, 6) : DirectoryCreated(5, 6);
    UploadTally tally;
    const PeerRun run = Upload({{reply}}, root_ + "/" + c.input, c.dirId, c.groupId, &tally);
    // Fatal on purpose, since the next line indexes the first request. The input is empty, so
    // creating the top directory is the whole conversation.
    ASSERT_EQ(run.requests.size(), 1u) << c.input;
    const Package& sent = run.requests[0];
    ASSERT_EQ(sent.type(), c.expectedType) << c.input;
    // The parent columns are not looked at for a one-way root, which has no parent; its row holds
    // zeros there.
    if (c.expectedType == PKG_CREATE_ONEWAY_ROOT) {
      EXPECT_EQ(sent.create_oneway_root().dir_name(), "photos");
    } else {
      EXPECT_EQ(sent.create_directory().dir_name(), "photos") << c.input;
      EXPECT_EQ(sent.create_directory().parent_dirid(), c.parentDirId) << c.input;
      EXPECT_EQ(sent.create_directory().group_id(), c.parentGroupId) << c.input;
    }
    EXPECT_TRUE(tally.topCreated);
    EXPECT_EQ(UploadExitCode(tally), kExitUploaded) << "an empty directory is uploaded whole";
  }
}

TEST_F(UploadTest, NothingIsSentForATopNameTheStoreCannotHoldOrATooLongFinishDirectory) {
  // The directory really exists, so the question mark in its name is what stops the run, not a
  // missing input.
  const std::string bad = root_ + "/what?";
  ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
  UploadTally tally;
  PeerRun run = Upload({}, bad, 0, 0, &tally);
  EXPECT_TRUE(run.requests.empty());
  EXPECT_EQ(UploadExitCode(tally), kExitRunFailed);

  // The leading slash counts too: 1 + 4045 characters make 4046, one more than the limit, which is
  // the smallest length that must be turned down.
  finish_ = "/" + std::string(kMaxFinishDirectoryLength, 'f');
  ::testing::internal::CaptureStderr();
  run = Upload({}, input_, 0, 0, &tally);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run.requests.empty());
  EXPECT_EQ(UploadExitCode(tally), kExitRunFailed);
  EXPECT_EQ(err, "Finish directory '" + finish_ + "' too long, len=4046(should be at most 4045)!\n");
}

TEST_F(UploadTest, RefusedTopDirectoryEndsTheRun) {
  // Gives the walk something to do if it were started by mistake: the file would then show up as a
  // further request or as a content file.
  WriteBytes(input_ + "/a.txt", "a");
  UploadTally tally;
  ::testing::internal::CaptureStderr();
  const PeerRun run =
      Upload({{OkReply<ReplyCreateDirectory>(PKG_REPLY_CREATE_DIRECTORY, false)}, {kTokenValid}}, input_, 0, 0, &tally);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Create normal dir for '" + input_ + "' failure!\n");
  EXPECT_EQ(run.requests.size(), 2u) << "the refusal and the token check, nothing else";
  // The top directory does not exist in the store, so this is a failed run and not an incomplete
  // one.
  EXPECT_EQ(UploadExitCode(tally), kExitRunFailed);
  EXPECT_NE(access(ContentOf("a").c_str(), F_OK), 0);
}

// Clients never remove content: another client may have registered the
// same digest meanwhile, and an earlier upload may have placed it.
TEST_F(UploadTest, RefusedRegistrationKeepsItsContent) {
  // The two passes use different bytes and so different content paths, which keeps the file left
  // by the first from standing in for the second.
  for (const bool storedBefore : {false, true}) {
    const std::string bytes = storedBefore ? "stored by an earlier upload" : "new content";
    WriteBytes(input_ + "/a.txt", bytes);
    const std::string content = ContentOf(bytes);
    if (storedBefore) {
      // The content path may lie in directories below the finish directory that no upload has made
      // yet, so they are made before the file is written by hand.
      ASSERT_EQ(system(("mkdir -p \"$(dirname '" + content + "')\"").c_str()), 0);
      WriteBytes(content, bytes);
    }
    UploadTally tally;
    ::testing::internal::CaptureStderr();
    const PeerRun run = Upload({{DirectoryCreated(5, 6)},
                                {OkReply<ReplyUpdateFile>(PKG_REPLY_UPDATE_FILE, false)},
                                {kTokenValid}},
                               input_, 0, 0, &tally);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "'" + input_ + "/a.txt' not uploaded: the server refused to register it!\n");
    // The three requests are the top directory, the registration and the token check. The size is
    // checked before requests[1] is used.
    ASSERT_EQ(run.requests.size(), 3u);
    const UpdateFile& sent = run.requests[1].update_file();
    EXPECT_EQ(sent.file_name(), "a.txt");
    EXPECT_EQ(sent.pdirid(), 5);
    EXPECT_EQ(sent.group_id(), 6);
    EXPECT_EQ(sent.size(), static_cast<int64_t>(bytes.size()));
    // The top directory was made and one file was refused, which gives the incomplete code and not
    // the failed one.
    EXPECT_EQ(UploadExitCode(tally), kExitIncomplete);
    EXPECT_EQ(ReadBytes(content), bytes) << (storedBefore ? "an earlier upload's" : "this run's") << " content";
    unlink((input_ + "/a.txt").c_str());
  }
}

// A registration the server undid because its storage failed is sent once
// more at the end of the run; refused so again, it is told apart from a
// refusal.
TEST_F(UploadTest, ARegistrationTheServerCouldNotStoreIsSentAgainAtTheEndAndThenToldApartFromARefusal) {
  WriteBytes(input_ + "/a.txt", "a");
  ReplyUpdateFile undone;
  undone.set_is_ok(false);
  undone.set_err_code(100);  // ERR_SYS_ERROR
  const std::string undoneFrame = ReplyFrame(PKG_REPLY_UPDATE_FILE, undone);
  for (const bool storedTheSecondTime : {true, false}) {
    SCOPED_TRACE(storedTheSecondTime ? "stored the second time" : "undone again");
    // Both passes start alike: the top directory, the undone registration, the token check. The
    // second sending then adds one reply when it is stored, four in all, or an undone reply and
    // another token check, five in all.
    std::vector<std::vector<std::string>> replies{{DirectoryCreated(5, 6)}, {undoneFrame}, {kTokenValid}};
    if (storedTheSecondTime) {
      replies.push_back({FileRegisteredReply(1, 5, 6, "a.txt", 1)});
    } else {
      replies.push_back({undoneFrame});
      replies.push_back({kTokenValid});
    }
    UploadTally tally;
    ::testing::internal::CaptureStderr();
    const PeerRun run = Upload(replies, input_, 0, 0, &tally);
    // The first failure prints nothing, because its outcome is still open until the end of the
    // run. A message appears only when the second sending fails as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              storedTheSecondTime ? ""
                                  : "'" + input_ +
                                        "/a.txt' not uploaded: the server could not take it then (it could not be "
                                        "reached, or could not store it)!\n");
    EXPECT_EQ(run.requests.size(), replies.size());
    // The last request shows where the run stopped: at the second registration when that was
    // stored, or at the token check that follows another undone reply.
    EXPECT_EQ(run.requests.back().type(), storedTheSecondTime ? PKG_UPDATE_FILE : PKG_CHECK_TOKEN_REQ);
    EXPECT_EQ(UploadExitCode(tally), storedTheSecondTime ? kExitUploaded : kExitIncomplete);
    EXPECT_EQ(ReadBytes(ContentOf("a")), "a");
  }
}

// A listing of the upload's directory as the server would give it, with the
// named files of this test's input registered.
std::string ListingWith(const std::vector<std::pair<std::string, std::string>>& files) {
  // The entries carry directory 5 and group 6, the ids the scripts give the top directory. An
  // empty list still makes a successful listing, which tells the client that the directory holds
  // nothing.
  ReplyListDir reply;
  reply.set_is_ok(true);
  int64_t id = 100;
  for (const auto& [name, bytes] : files) {
    FileStruct* f = reply.add_subfiles();
    uint8_t digest[kSha1DigestSize];
    HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest);
    f->set_file_id(++id);
    f->set_grp_id(6);
    f->set_pdir_id(5);
    f->set_version(1);
    f->set_size(static_cast<int64_t>(bytes.size()));
    // The digest goes in as raw bytes with an explicit length, since it may contain a zero byte
    // that would end a C string early.
    f->set_hash(std::string(reinterpret_cast<const char*>(digest), kSha1DigestSize));
    f->set_special_type(0);
    f->set_is_del(false);
    f->set_action_id(0);
    f->set_finish_id(0);
    f->set_time(0);
    f->set_name(name);
  }
  return ReplyFrame(PKG_REPLY_LIST_DIR, reply);
}

// One reply of a group of registrations is spoiled: the client reads
// nothing more from that connection, and asks the server on a new one which
// of the rest were registered. What the server holds decides what counts as
// uploaded, and the ones it does not hold are sent again, once; those it
// could not be asked about are sent again at the end of the run; every
// content file stays.
TEST_F(UploadTest, LostRepliesInAGroupAreSettledByAskingTheServer) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "third"}};
  const std::string badCrc = [] {
    // Flipping bits with a non-zero mask changes the byte whatever its value, so the frame is
    // spoiled for certain.
    std::string frame = FileRegisteredReply(2, 5, 6, "b.txt", 6);
    frame.back() ^= 0x55;  // the payload no longer matches its CRC
    return frame;
  }();
  struct Case {
    const char* what;
    bool cutAfterFirst;  // else b.txt's reply has a bad CRC
    bool serverAnswersAgain;
    size_t registered;  // the server registered the first this many of the group
    // The three counts add up to the three input files in each row. In the second row one file is
    // confirmed by its reply, one by the listing, and the third is sent again: 3 uploaded. With
    // the server gone, one is confirmed and the other two stay unknown.
    uint64_t uploaded, notUploaded, unknown;
    size_t sentAgain;  // registrations the client sends a second time
    bool listingRefused = false;  // the server cannot answer the settling listing
  } cases[] = {
      {"bad CRC, all registered", false, true, 3, 3, 0, 0, 0},
      {"cut, the last one not registered", true, true, 2, 3, 0, 0, 1},
      {"cut, server gone", true, false, 1, 1, 0, 2, 0},
      // Left open until the end of the run, then sent again and registered.
      {"cut, the server cannot be asked", true, true, 1, 3, 0, 0, 2, true},
  };
  auto SizeOf = [&](const std::string& name) {
    for (const auto& input : inputs) {
      if (input.first == name) return static_cast<int64_t>(input.second.size());
    }
    // No real file has this size, so a name outside the inputs would stand out in the reply.
    return int64_t{-1};
  };
  for (const auto& [name, bytes] : inputs) WriteBytes(input_ + "/" + name, bytes);
  for (const Case& c : cases) {
    std::vector<Package> seen;
    bool closedByClient = false;
    // Taken from the requests as they arrive, so the test does not depend on the order in which
    // the walk meets the files.
    std::vector<std::string> order;  // of the registrations in the group
    std::vector<std::string> again;  // registrations sent a second time
    std::vector<ScriptedPeer::Script> scripts;
    scripts.push_back([&](PeerConnection& connection) {
      Package request;
      if (!connection.ReadRequest(&request)) return;
      seen.push_back(request);
      connection.Write(DirectoryCreated(5, 6));
      // All three registrations are read before one is answered. This works only if the client
      // sends the group without waiting for each reply.
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (!connection.ReadRequest(&request)) return;
        seen.push_back(request);
        order.push_back(request.update_file().file_name());
      }
      for (size_t i = 0; i < order.size(); ++i) {
        if (i == 1 && c.cutAfterFirst) {
          connection.Close();
          // Set by hand so that the check shared by the cases holds here too; ClosedByClient has
          // nothing to observe once this side has closed.
          closedByClient = true;  // nothing more can be read from it
          return;
        }
        // After the spoiled second reply the third is still written, and it is a good one. A
        // client that read on would find it, which is what the check for closing detects.
        connection.Write(i == 1 ? badCrc : FileRegisteredReply(int64_t(i) + 1, 5, 6, order[i], SizeOf(order[i])));
      }
      closedByClient = connection.ClosedByClient();
    });
    // With no second script there is nobody to answer a new connection, which plays the server
    // that is gone.
    if (c.serverAnswersAgain) {
      scripts.push_back([&](PeerConnection& connection) {
        Package request;
        // Requests are answered by type and not by position, since the cases differ in what the
        // client asks and how often. The time limit keeps a silent client from blocking the
        // script.
        while (connection.ReadRequest(&request, std::chrono::seconds(5))) {
          seen.push_back(request);
          if (request.type() == PKG_UPDATE_FILE) {
            again.push_back(request.update_file().file_name());
            connection.Write(FileRegisteredReply(9, 5, 6, again.back(), SizeOf(again.back())));
            continue;
          }
          if (request.type() == PKG_CHECK_TOKEN_REQ) {
            connection.Write(kTokenValid);
            continue;
          }
          if (c.listingRefused) {
            connection.Write(OkReply<ReplyListDir>(PKG_REPLY_LIST_DIR, false));
            continue;
          }
          std::vector<std::pair<std::string, std::string>> listed;
          // The listing holds the first c.registered names in arrival order. The second bound
          // matters when the first script ended early and fewer names were recorded.
          for (size_t i = 0; i < c.registered && i < order.size(); ++i) {
            for (const auto& input : inputs) {
              if (input.first == order[i]) listed.push_back(input);
            }
          }
          connection.Write(ListingWith(listed));
        }
      });
    }
    UploadTally tally;
    {
      // The scripts hold references to the vectors above, so the peer lives in an inner block and
      // is gone before the checks read what was recorded.
      ScriptedPeer peer(std::move(scripts));
      ::testing::internal::CaptureStdout();
      ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
      ::testing::internal::CaptureStderr();
      tally = upload_root(Wide(input_).c_str(), 0, 0, Wide(finish_).c_str());
      ::testing::internal::GetCapturedStderr();
      vs_close();
      ::testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(closedByClient) << c.what << ": the client read on after the spoiled reply";
    EXPECT_EQ(tally.filesUploaded, c.uploaded) << c.what;
    EXPECT_EQ(tally.entriesNotUploaded, c.notUploaded) << c.what;
    EXPECT_EQ(tally.filesOutcomeUnknown, c.unknown) << c.what;
    EXPECT_EQ(UploadExitCode(tally), c.notUploaded + c.unknown == 0 ? kExitUploaded : kExitIncomplete) << c.what;
    // Two files are open after the spoiled reply, yet one listing has to settle both. In the last
    // case the listing is refused, and it is not asked for a second time either.
    size_t listings = 0;
    for (const Package& request : seen) listings += request.type() == PKG_LIST_DIR ? 1 : 0;
    EXPECT_EQ(listings, c.serverAnswersAgain ? 1u : 0u) << c.what << ": one listing settles the group";
    // Fatal, so that again.back() below is not called on an empty vector when the counts disagree.
    ASSERT_EQ(again.size(), c.sentAgain) << c.what;
    if (c.sentAgain >= 1) {
      // With two files sent again, as in the last case, this also shows that the second sending
      // keeps the order of the first.
      EXPECT_EQ(again.back(), order[2]) << "only the ones the server does not hold";
    }
    for (const auto& [name, bytes] : inputs) EXPECT_EQ(ReadBytes(ContentOf(bytes)), bytes) << c.what << " " << name;
  }
}

// The connection is cut under the creation of a sub-directory: a listing of
// its parent on a new connection settles it. A directory the listing shows
// was made and is used; one it does not show is made once more. Either way
// the file below it is uploaded.
TEST_F(UploadTest, ALostCreationOfASubDirectoryIsSettledAndSentAgainWhenNotMade) {
  ASSERT_EQ(mkdir((input_ + "/sub").c_str(), 0755), 0);
  WriteBytes(input_ + "/sub/inner.txt", "inner");
  for (const bool madeBeforeTheCut : {true, false}) {
    // Counts the creations of "sub" over both connections: one when the listing shows it, two when
    // it has to be made again.
    std::vector<std::string> creations;  // of "sub", on either connection
    std::vector<ScriptedPeer::Script> scripts;
    scripts.push_back([&](PeerConnection& connection) {
      Package request;
      if (!connection.ReadRequest(&request)) return;
      connection.Write(DirectoryCreated(5, 6));
      if (!connection.ReadRequest(&request)) return;
      creations.push_back(request.create_directory().dir_name());
      // The request has been read and recorded but gets no answer, so the client cannot tell
      // whether the directory was made.
      connection.Close();
    });
    scripts.push_back([&](PeerConnection& connection) {
      Package request;
      while (connection.ReadRequest(&request, std::chrono::seconds(5))) {
        if (request.type() == PKG_LIST_DIR) {
          ReplyListDir listing;
          listing.set_is_ok(true);
          // Without the entry the listing is still a successful one, and that is what entitles the
          // client to create the directory again without risking a duplicate.
          if (madeBeforeTheCut) {
            DirStruct* d = listing.add_subdirs();
            d->set_dir_id(7);
            d->set_grp_id(6);
            d->set_pdir_id(5);
            d->set_grp_root(0);
            d->set_action_id(0);
            d->set_finish_id(0);
            d->set_time(0);
            d->set_name("sub");
            d->set_special_type(0);
            d->set_is_del(false);
          }
          connection.Write(ReplyFrame(PKG_REPLY_LIST_DIR, listing));
        } else if (request.type() == PKG_CREATE_DIRECTORY) {
          creations.push_back(request.create_directory().dir_name());
          // The same ids as in the listing above, so the file must arrive with parent 7 whichever
          // way the directory was settled.
          connection.Write(DirectoryCreated(7, 6));
        } else if (request.type() == PKG_UPDATE_FILE) {
          EXPECT_EQ(request.update_file().pdirid(), 7);
          connection.Write(FileRegisteredReply(9, 7, 6, "inner.txt"));
        }
      }
    });
    UploadTally tally;
    {
      ScriptedPeer peer(std::move(scripts));
      ::testing::internal::CaptureStdout();
      ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
      tally = upload_root(Wide(input_).c_str(), 0, 0, Wide(finish_).c_str());
      vs_close();
      ::testing::internal::GetCapturedStdout();
    }
    const std::vector<std::string> expected =
        madeBeforeTheCut ? std::vector<std::string>{"sub"} : std::vector<std::string>{"sub", "sub"};
    EXPECT_EQ(creations, expected) << madeBeforeTheCut;
    EXPECT_EQ(tally.filesUploaded, 1u) << madeBeforeTheCut;
    EXPECT_EQ(UploadExitCode(tally), kExitUploaded) << madeBeforeTheCut;
  }
}

TEST_F(UploadTest, RefusedSubDirectoryIsSkippedWithEverythingBelowIt) {
  ASSERT_EQ(mkdir((input_ + "/sub").c_str(), 0755), 0);
  WriteBytes(input_ + "/sub/inner.txt", "inner");
  UploadTally tally;
  ::testing::internal::CaptureStderr();
  // The last reply is an empty listing of the parent: it confirms that the refused directory is
  // not there under that name, and the client gives it up.
  const PeerRun run = Upload({{DirectoryCreated(5, 6)},
                              {OkReply<ReplyCreateDirectory>(PKG_REPLY_CREATE_DIRECTORY, false)},
                              {kTokenValid},
                              {ListingWith({})}},
                             input_, 0, 0, &tally);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "'" + input_ + "/sub' not uploaded: the server did not create the directory, nothing below it is "
            "uploaded!\n");
  ASSERT_EQ(run.requests.size(), 4u);
  EXPECT_EQ(run.requests[1].create_directory().dir_name(), "sub");
  EXPECT_EQ(run.requests[1].create_directory().parent_dirid(), 5);
  EXPECT_EQ(run.requests[2].type(), PKG_CHECK_TOKEN_REQ);
  EXPECT_EQ(run.requests[3].type(), PKG_LIST_DIR) << "the parent is asked whether it holds the directory";
  EXPECT_EQ(UploadExitCode(tally), kExitIncomplete);
  // The content of a file below the refused directory must not reach the finish directory, as no
  // registration could refer to it.
  EXPECT_NE(access(ContentOf("inner").c_str(), F_OK), 0);
}

// The reply to a sub-directory's creation is lost, but the server made it:
// the listing of the parent shows it, and the walk goes on into it.
TEST_F(UploadTest, SubDirectoryWhoseReplyWasLostIsFoundAndFilled) {
  ASSERT_EQ(mkdir((input_ + "/sub").c_str(), 0755), 0);
  WriteBytes(input_ + "/sub/inner.txt", "inner");
  std::vector<Package> seen;
  ScriptedPeer peer(std::vector<ScriptedPeer::Script>{
      [&](PeerConnection& connection) {
        Package request;
        if (!connection.ReadRequest(&request)) return;
        seen.push_back(request);
        connection.Write(DirectoryCreated(5, 6));
        // The script ends here without writing a reply, which leaves the creation of "sub" open on
        // the client's side.
        if (connection.ReadRequest(&request)) seen.push_back(request);  // "sub" made, the reply cut
      },
      [&](PeerConnection& connection) {
        Package request;
        if (!connection.ReadRequest(&request)) return;
        seen.push_back(request);
        ReplyListDir listing;
        listing.set_is_ok(true);
        DirStruct* sub = listing.add_subdirs();
        sub->set_dir_id(7);
        // Group 8 differs from the parent's group 6 on purpose: the file's request below can carry
        // 8 only if the client took the ids from this listing and did not reuse the parent's.
        sub->set_grp_id(8);
        sub->set_pdir_id(5);
        sub->set_grp_root(0);
        sub->set_action_id(0);
        sub->set_finish_id(0);
        sub->set_time(0);
        sub->set_name("sub");
        sub->set_special_type(0);
        sub->set_is_del(false);
        connection.Write(ReplyFrame(PKG_REPLY_LIST_DIR, listing));
        if (!connection.ReadRequest(&request)) return;
        seen.push_back(request);
        connection.Write(FileRegisteredReply(9, 7, 8, "inner.txt"));
      }});
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(vs_connect("127.0.0.1", peer.port()), 0);
  const UploadTally tally = upload_root(Wide(input_).c_str(), 0, 0, Wide(finish_).c_str());
  vs_close();
  ::testing::internal::GetCapturedStdout();
  // Top directory, "sub", the listing, the file: four requests, so "sub" was not created a second
  // time.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].create_directory().dir_name(), "sub");
  EXPECT_EQ(seen[2].type(), PKG_LIST_DIR);
  EXPECT_EQ(seen[2].list_dir().dir_id(), 5);
  EXPECT_EQ(seen[3].update_file().file_name(), "inner.txt");
  EXPECT_EQ(seen[3].update_file().pdirid(), 7);
  EXPECT_EQ(seen[3].update_file().group_id(), 8);
  // A directory found by the listing counts as created although its own reply was lost. The top
  // directory is not part of this count.
  EXPECT_EQ(tally.directoriesCreated, 1u);
  EXPECT_EQ(tally.filesUploaded, 1u);
  EXPECT_EQ(UploadExitCode(tally), kExitUploaded);
}

}  // namespace
