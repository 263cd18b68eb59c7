// The upload against a scripted server: what is sent for the top directory,
// and what is left in the finish directory when the server refuses a
// registration or a sub-directory.
#include "paxload/upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "paxload/content_copy.h"
#include "protocol/peer_session.h"

namespace {

using namespace comm_web2vs;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  d->set_name("top");
  d->set_special_type(2);
  d->set_is_del(false);
  return ReplyFrame(PKG_REPLY_CREATE_ONEWAY_ROOT, reply);
}

const std::string kTokenValid = OkReply<ReplyCheckToken>(PKG_REPLY_CHECK_TOKEN);

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/paxload_upload_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    input_ = root_ + "/photos";
    finish_ = root_ + "/finish";
    ASSERT_EQ(mkdir(input_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(finish_.c_str(), 0755), 0);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }

  // The content path of bytes in this test's finish directory.
  std::string ContentOf(const std::string& bytes) {
    uint8_t digest[kSha1DigestSize];
    HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest);
    std::wstring path;
    EXPECT_TRUE(l_ContentPath(Wide(finish_).c_str(), digest, &path));
    return Narrow(path);
  }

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
    const std::string reply = c.expectedType == PKG_CREATE_ONEWAY_ROOT ? OnewayRootCreated(5, 6) : DirectoryCreated(5, 6);
    UploadTally tally;
    const PeerRun run = Upload({{reply}}, root_ + "/" + c.input, c.dirId, c.groupId, &tally);
    ASSERT_EQ(run.requests.size(), 1u) << c.input;
    const Package& sent = run.requests[0];
    ASSERT_EQ(sent.type(), c.expectedType) << c.input;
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
  const std::string bad = root_ + "/what?";
  ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
  UploadTally tally;
  PeerRun run = Upload({}, bad, 0, 0, &tally);
  EXPECT_TRUE(run.requests.empty());
  EXPECT_EQ(UploadExitCode(tally), kExitRunFailed);

  finish_ = "/" + std::string(kMaxFinishDirectoryLength, 'f');
  ::testing::internal::CaptureStderr();
  run = Upload({}, input_, 0, 0, &tally);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run.requests.empty());
  EXPECT_EQ(UploadExitCode(tally), kExitRunFailed);
  EXPECT_EQ(err, "Finish directory '" + finish_ + "' too long, len=210(should be at most 209)!\n");
}

TEST_F(UploadTest, RefusedTopDirectoryEndsTheRun) {
  WriteBytes(input_ + "/a.txt", "a");
  UploadTally tally;
  ::testing::internal::CaptureStderr();
  const PeerRun run =
      Upload({{OkReply<ReplyCreateDirectory>(PKG_REPLY_CREATE_DIRECTORY, false)}, {kTokenValid}}, input_, 0, 0, &tally);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Create normal dir for '" + input_ + "' failure!\n");
  EXPECT_EQ(run.requests.size(), 2u) << "the refusal and the token check, nothing else";
  EXPECT_EQ(UploadExitCode(tally), kExitRunFailed);
  EXPECT_NE(access(ContentOf("a").c_str(), F_OK), 0);
}

TEST_F(UploadTest, RefusedRegistrationRemovesOnlyTheContentThisRunCreated) {
  for (const bool storedBefore : {false, true}) {
    const std::string bytes = storedBefore ? "stored by an earlier upload" : "new content";
    WriteBytes(input_ + "/a.txt", bytes);
    const std::string content = ContentOf(bytes);
    if (storedBefore) {
      ASSERT_EQ(system(("mkdir -p \"$(dirname '" + content + "')\"").c_str()), 0);
      WriteBytes(content, bytes);
    }
    UploadTally tally;
    const PeerRun run = Upload({{DirectoryCreated(5, 6)},
                                {OkReply<ReplyUpdateFile>(PKG_REPLY_UPDATE_FILE, false)},
                                {kTokenValid}},
                               input_, 0, 0, &tally);
    ASSERT_EQ(run.requests.size(), 3u);
    const UpdateFile& sent = run.requests[1].update_file();
    EXPECT_EQ(sent.file_name(), "a.txt");
    EXPECT_EQ(sent.pdirid(), 5);
    EXPECT_EQ(sent.group_id(), 6);
    EXPECT_EQ(sent.size(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(UploadExitCode(tally), kExitIncomplete);
    if (storedBefore) {
      EXPECT_EQ(ReadBytes(content), bytes) << "other entries may use it";
    } else {
      EXPECT_NE(access(content.c_str(), F_OK), 0) << "this run's copy is removed";
    }
    unlink((input_ + "/a.txt").c_str());
  }
}

// The content of a refused file is prepared, and its registration sent,
// together with the next file's: when that file has the same bytes and is
// registered, the content file it uses must stay.
TEST_F(UploadTest, ContentOfARefusedFileStaysWhenALaterFileUsesIt) {
  const std::string bytes = "the same bytes twice";
  WriteBytes(input_ + "/a.txt", bytes);
  WriteBytes(input_ + "/b.txt", bytes);
  UploadTally tally;
  const PeerRun run = Upload({{DirectoryCreated(5, 6)},
                              {OkReply<ReplyUpdateFile>(PKG_REPLY_UPDATE_FILE, false)},
                              {FileRegisteredReply(9, 5, 6, "b.txt", static_cast<int64_t>(bytes.size()))},
                              {kTokenValid}},  // the refusal makes the client check its token
                             input_, 0, 0, &tally);
  ASSERT_EQ(run.requests.size(), 4u);
  EXPECT_EQ(tally.filesUploaded, 1u);
  EXPECT_EQ(UploadExitCode(tally), kExitIncomplete);
  EXPECT_EQ(ReadBytes(ContentOf(bytes)), bytes) << "the registered file's content was removed";
}

TEST_F(UploadTest, RefusedSubDirectoryIsSkippedWithEverythingBelowIt) {
  ASSERT_EQ(mkdir((input_ + "/sub").c_str(), 0755), 0);
  WriteBytes(input_ + "/sub/inner.txt", "inner");
  UploadTally tally;
  const PeerRun run = Upload({{DirectoryCreated(5, 6)},
                              {OkReply<ReplyCreateDirectory>(PKG_REPLY_CREATE_DIRECTORY, false)},
                              {kTokenValid}},
                             input_, 0, 0, &tally);
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[1].create_directory().dir_name(), "sub");
  EXPECT_EQ(run.requests[1].create_directory().parent_dirid(), 5);
  EXPECT_EQ(run.requests[2].type(), PKG_CHECK_TOKEN_REQ);
  EXPECT_EQ(UploadExitCode(tally), kExitIncomplete);
  EXPECT_NE(access(ContentOf("inner").c_str(), F_OK), 0);
}

}  // namespace
