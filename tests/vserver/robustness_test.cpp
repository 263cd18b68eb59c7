// Broken input, many clients at once, and crashes: a bad connection never
// harms the others, answers stay correct under load, and an acknowledged
// change survives SIGKILL and restarts.
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "protocol/framing.h"
#include "protocol/pkg.pb.h"
#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

// Builds only the head of a frame: a two-byte length, high byte first, then the serialized
// summary. No payload follows, so the caller appends one or leaves it out on purpose. With no crc
// given, the field stays unset rather than zero.
std::string Summary(int32_t size, std::optional<int32_t> crc) {
  vexal::PackageSummary summary;
  summary.set_size(size);
  if (crc) summary.set_crc32(*crc);
  std::string bytes = summary.SerializeAsString();
  // The braces build a two-character string, and the casts are needed because a size_t may not
  // narrow to char inside them. A summary of 300 bytes would give 1 and 44, since 300 = 1 * 256 +
  // 44.
  return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 255)} + bytes;
}

TEST_P(StoreTest, MalformedFramesCloseOnlyTheirOwnConnection) {
  // A request that would succeed if sent whole, so a case built on it is refused for its one
  // defect and not for a bad token or directory.
  std::string good = ListDirRequest(alice_token_, 0).SerializeAsString();
  std::string frame = build_frame(good);
  uint32_t crc = crc32_update(0, good.data(), good.size());
  // The literals that contain zero bytes are given with an explicit length, because a string made
  // from a plain literal would end at the first zero. The two size cases after zero send a summary
  // and no payload, so the server has to decide from the announced size alone.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"zero summary length", std::string("\0\0", 2) + good},
      {"summary that does not parse", std::string("\0\3\xff\xff\xff", 5)},
      {"summary without size", std::string("\0\2\x10\x01", 4)},
      {"zero payload size", Summary(0, std::nullopt)},
      {"negative payload size", Summary(-5, std::nullopt)},
      {"payload over the limit", Summary(64 * 1024 * 1024, std::nullopt)},
      {"CRC mismatch", Summary(static_cast<int32_t>(good.size()), static_cast<int32_t>(crc ^ 1)) + good},
      {"payload that is not a Package", build_frame("\x08\x52\xff\xff\xff")},
      {"Package without its required member fields", build_frame(std::string("\x08\x52\x92\x05\x00", 5))},
      {"a reply type sent as a request", build_frame(std::string("\x08\x53", 2))},
      {"frame cut in the payload", frame.substr(0, frame.size() - 3)},
  };
  // Each case opens a connection of its own, since the one before was closed by the server. The
  // label c.what is part of every failure message.
  for (const Case& c : cases) {
    FrameClient bad;
    ASSERT_TRUE(bad.Connect(server_.port()));
    ASSERT_TRUE(bad.SendRaw(c.bytes));
    // The cut frame lacks its last three bytes, and a server can't tell that from a slow sender.
    // Ending the sending side tells it that no more will come. The comparison is by text, so
    // renaming the label in the table without changing it here would leave the test waiting for a
    // close.
    if (std::string(c.what) == "frame cut in the payload") shutdown(bad.fd(), SHUT_WR);
    EXPECT_TRUE(bad.WaitForClose()) << c.what;
    // The connections opened before still get right answers.
    EXPECT_TRUE(List(0).is_ok()) << c.what;
  }
  // Checks the process itself after all the cases, besides the answers checked in each round.
  EXPECT_TRUE(server_.running());
}

// However the bytes of frames arrive, many in one piece or one byte at a
// time, every frame gets its own answer in turn.
TEST_P(StoreTest, FramesAreAnsweredHoweverTheirBytesArrive) {
  const std::string frame = build_frame(ListDirRequest(alice_token_, 0).SerializeAsString());
  // Three whole frames in a single send test that the server goes on with bytes left in its buffer
  // after the first frame, instead of waiting for more input.
  const std::string threeAtOnce = frame + frame + frame;
  FrameClient client;
  ASSERT_TRUE(client.Connect(server_.port()));
  ASSERT_TRUE(client.SendRaw(threeAtOnce));
  // The opposite case: even the two length bytes are sent separately, so the server has to keep a
  // partial frame between reads.
  for (const char byte : frame) {
    ASSERT_TRUE(client.SendRaw(std::string(1, byte)));
  }
  // Nothing was read until here, so all four replies are waiting in order: 0 to 2 answer the
  // joined frames and 3 answers the one sent byte by byte. The number in a failure message
  // therefore tells which way of sending broke.
  for (int reply = 0; reply < 4; ++reply) {
    std::string payload;
    ASSERT_TRUE(client.ReceivePayload(&payload)) << "reply " << reply;
    comm_web2vs::Package package;
    ASSERT_TRUE(package.ParseFromString(payload)) << "reply " << reply;
    EXPECT_TRUE(package.has_reply_list_dir() && package.reply_list_dir().is_ok()) << "reply " << reply;
  }
}

// Requests that arrive together are served together: each succeeds or fails
// on its own, the replies come in order, and what succeeded is stored.
TEST_P(StoreTest, RequestsSentTogetherSucceedOrFailEachOnItsOwn) {
  // Puts the content where the server looks for it and keeps its digest. The text is 14 bytes
  // long, which is the size that the update requests below announce; changing the text means
  // changing that number too.
  const std::string stored = PlaceContent(server_.finish_dir(), "stored content");
  const std::string missing(20, '\x42');  // no content file has this digest
  // The cases point at the two digests above, which live until the end of the test. Good and bad
  // entries alternate so that a failure has successes before and after it in the same batch.
  struct Case {
    const char* name;
    const std::string* digest;
    bool ok;
  } cases[] = {
      {"one.txt", &stored, true},  {"two.txt", &missing, false}, {"three.txt", &stored, true},
      {"one.txt", &stored, true},  // a second version of the first
      {"bad/name", &stored, false}, {"four.txt", &stored, true},
  };
  // All six frames are joined first and go out in one send, which gives the server the chance to
  // handle them as one group.
  std::string together;
  for (const Case& c : cases) {
    together += build_frame(UpdateFileRequest(alice_token_, 0, c.name, 14, *c.digest).SerializeAsString());
  }
  ASSERT_TRUE(alice_.SendRaw(together));
  int position = 0;
  for (const Case& c : cases) {
    std::string payload;
    ASSERT_TRUE(alice_.ReceivePayload(&payload)) << position;
    cw::Package reply;
    ASSERT_TRUE(reply.ParseFromString(payload)) << position;
    ASSERT_TRUE(reply.has_reply_update_file()) << position;
    // The n-th reply is compared with the n-th case, so this checks the order as well as the
    // outcome. A failed request that undid its neighbours would turn up here as an unexpected
    // false.
    EXPECT_EQ(reply.reply_update_file().is_ok(), c.ok) << position << " " << c.name;
    if (c.ok) {
      EXPECT_EQ(reply.reply_update_file().file().file_name(), c.name) << position;
    }
    ++position;
  }
  const cw::ReplyListDir listing = List(0);
  std::map<std::string, int> versions;
  for (const auto& file : listing.subfiles()) versions[file.name()] = file.version();
  // Comparing the whole map also proves what is absent: two.txt and bad/name must not appear. Four
  // of the six requests succeed but leave three names, because the second one.txt raises the
  // version of the first to 2.
  EXPECT_EQ(versions, (std::map<std::string, int>{{"one.txt", 2}, {"three.txt", 1}, {"four.txt", 1}}));
}

TEST_P(StoreTest, RandomBytesNeverStopTheServer) {
  // The fixed seed gives the same bytes on every run, so the round number in a failure message is
  // enough to repeat the case. Adding or removing a call to random() changes all later rounds.
  std::mt19937 random(12345);
  std::string good = ListDirRequest(alice_token_, 0).SerializeAsString();
  for (int round = 0; round < 60; ++round) {
    FrameClient bad;
    ASSERT_TRUE(bad.Connect(server_.port()));
    std::string bytes;
    if (round % 3 == 0) {
      // A valid frame with some payload bytes flipped (and the CRC redone,
      // so the damage reaches the parser).
      std::string payload = good;
      // The mask lies between 1 and 255 and is never 0, so each step really changes the byte it
      // hits. Two steps may still hit the same byte.
      for (int k = 0; k < 3; ++k) payload[random() % payload.size()] ^= static_cast<char>(1 + random() % 255);
      bytes = build_frame(payload);
    } else {
      // Pure noise of 1 to 300 bytes, used in 40 of the 60 rounds. It mostly tests the frame
      // reader, while the other 20 rounds get past it to the parser.
      size_t size = 1 + random() % 300;
      for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(random());
    }
    ASSERT_TRUE(bad.SendRaw(bytes));
    // Noise can look like the start of a long frame, for which the server would rightly keep
    // waiting. Closing only the sending side ends that wait and still lets replies come back.
    shutdown(bad.fd(), SHUT_WR);
    // Whatever it was, the server answers at most with frames, then closes.
    EXPECT_TRUE(bad.WaitForClose()) << "round " << round;
  }
  EXPECT_TRUE(List(0).is_ok());
  EXPECT_TRUE(server_.running());
}

TEST_P(StoreTest, SixteenClientsAtOnceAllGetCorrectAnswers) {
  constexpr int kClients = 16;
  constexpr int kRounds = 40;  // each round: create, register, list, versions, rename = 5 requests
  // One content file serves all clients, so they register the same digest at the same time. Its
  // text is 14 bytes long, matching the size sent below.
  std::string digest = PlaceContent(server_.finish_dir(), "shared content");
  // Counted by all threads, hence atomic. A fatal assertion inside a thread would only leave that
  // thread's function, so the threads report with ADD_FAILURE, count here and return.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference and stays alive until the join below.
    threads.emplace_back([&, c] {
      FrameClient client;
      std::string token;
      // Even clients log in as alice and odd ones as bob, eight each, so two accounts are written
      // to in parallel.
      if (!client.Connect(server_.port()) || !Login(client, c % 2 ? "bob" : "alice", c % 2 ? "bob-pw" : "alice-pw",
                                                    &token)) {
        ADD_FAILURE() << "login of client " << c << " failed";
        ++wrong;
        return;
      }
      cw::Package reply;
      std::string base = "client" + std::to_string(c);
      if (!client.Exchange(CreateDirRequest(token, 0, base), &reply) || !reply.reply_create_directory().is_ok()) {
        ++wrong;
        return;
      }
      int64_t dir = reply.reply_create_directory().dir().dirid();
      for (int r = 0; r < kRounds; ++r) {
        std::string name = "f" + std::to_string(r);
        bool ok = client.Exchange(UpdateFileRequest(token, dir, name, 14, digest), &reply) &&
                  reply.reply_update_file().is_ok() && reply.reply_update_file().file().pdirid() == dir;
        // The identifier is saved now because the next Exchange reuses reply. If the request
        // failed, the value is meaningless, but ok is then false and the steps that would use it
        // are skipped.
        int64_t file = reply.reply_update_file().file().fileid();
        // The count must be r + 1: the r files of earlier rounds, by now renamed to g names, plus
        // the new one. In round 3 that is g0, g1, g2 and f3. After one failed creation the later
        // rounds of this client come up short too, so read the first failure.
        ok = ok && client.Exchange(ListDirRequest(token, dir), &reply) && reply.reply_list_dir().is_ok() &&
             reply.reply_list_dir().subfiles_size() == r + 1;
        // The name was not used before in this directory, so the file has exactly one version.
        // More would mean that the registration was attached to another file.
        ok = ok && client.Exchange(FileVersionsRequest(token, file), &reply) &&
             reply.reply_file_all_version().versions_size() == 1 && reply.reply_file_all_version().pdirid() == dir;
        ok = ok && client.Exchange(RenameFileRequest(token, file, "g" + std::to_string(r)), &reply) &&
             reply.reply_rename_file().is_ok();
        ok = ok && client.Exchange(CreateDirRequest(token, dir, "d" + std::to_string(r)), &reply) &&
             reply.reply_create_directory().is_ok();
        if (!ok) {
          ADD_FAILURE() << "client " << c << " round " << r << ": " << reply.ShortDebugString();
          ++wrong;
        }
      }
    });
  }
  // The threads use locals of this function, so they must end before wrong is read and before the
  // function returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << server_.Log();
  // Each account sees exactly its own eight directories.
  cw::ReplyListDir root = List(0);
  // The d directories were made inside each client's own directory and don't count here. Any extra
  // entry at the root would be one of bob's.
  EXPECT_EQ(root.subdirs_size(), kClients / 2);
}

TEST_P(StoreTest, AcknowledgedChangesSurviveKillAndRestart) {
  int64_t dir = MakeDir(0, "kept");
  int64_t file = PutFile(dir, "f.txt", "persist me");
  // The same name in the same directory adds a second version to the file, so the identifier kept
  // from the first call stays valid.
  PutFile(dir, "f.txt", "second version");
  ASSERT_TRUE(Send(RenameDirRequest(alice_token_, dir, "kept2")).reply_rename_dir().is_ok());

  // Comes straight after the last reply, with no pause and no orderly stop, so whatever was
  // acknowledged must already be stored by then.
  server_.Kill();
  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  // The old connection died with the process. Only the connection is renewed, with no new login,
  // so the requests below still carry the token from before the kill.
  ASSERT_TRUE(alice_.Connect(server_.port()));
  // The session outlives the restart too: tokens are stored (as digests).
  cw::ReplyListDir root = List(0);
  ASSERT_EQ(root.subdirs_size(), 1);
  EXPECT_EQ(root.subdirs(0).name(), "kept2");
  EXPECT_EQ(root.subdirs(0).dir_id(), dir);
  cw::Package versions = Send(FileVersionsRequest(alice_token_, file));
  ASSERT_EQ(versions.reply_file_all_version().versions_size(), 2);
  // Versions are listed oldest first, so index 1 is the second upload. Comparing its digest shows
  // that the content reference survived and not just the count.
  EXPECT_EQ(versions.reply_file_all_version().versions(1).attr().hash(), Sha1Of("second version"));

  // New identifiers never repeat old ones, even after removals and a restart.
  ASSERT_TRUE(Send(DelFileRequest(alice_token_, file, true)).reply_del_file().is_ok());
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(server_.Restart(&error)) << error;
  ASSERT_TRUE(alice_.Connect(server_.port()));
  // If identifiers were derived from the files still present, the removed one could be given out
  // again after the restart. The comparison is strict for that reason.
  EXPECT_GT(PutFile(dir, "new.txt", "n"), file);
}

// A finish directory that is not the store's (the empty mount point of a
// shared file system that is not mounted) takes no registration, alone or in a
// group: its contents would be hidden when the real one comes back. A server
// does not start on it, nor on the store's own directory once that has lost
// the marker it had. A store's directory from before the marker is
// recognised by most of the contents of its first and latest versions, not by
// the latest alone (what an older server running on the empty mount point put
// there), and marked.
TEST_P(StoreTest, NoRegistrationGoesIntoAFinishDirectoryThatIsNotTheStores) {
  for (int i = 0; i < 4; ++i) PutFile(0, "old" + std::to_string(i) + ".txt", "old bytes " + std::to_string(i));
  PutFile(0, "kept.txt", "kept bytes");
  const std::string finish = server_.finish_dir();
  ASSERT_EQ(rename(finish.c_str(), (finish + ".real").c_str()), 0);
  ASSERT_EQ(mkdir(finish.c_str(), 0755), 0);
  // A link to the real marker is no marker.
  ASSERT_EQ(symlink((finish + ".real/.nimbora-finish").c_str(), (finish + "/.nimbora-finish").c_str()), 0);
  const std::string digest = PlaceContent(finish, "written while lost");
  cw::Package alone = Send(UpdateFileRequest(alice_token_, 0, "lost.txt", 18, digest));
  EXPECT_FALSE(alone.reply_update_file().is_ok());
  const std::string group = build_frame(UpdateFileRequest(alice_token_, 0, "a.txt", 18, digest).SerializeAsString()) +
                            build_frame(UpdateFileRequest(alice_token_, 0, "b.txt", 18, digest).SerializeAsString());
  ASSERT_TRUE(alice_.SendRaw(group));
  for (int i = 0; i < 2; ++i) {
    std::string payload;
    cw::Package reply;
    ASSERT_TRUE(alice_.ReceivePayload(&payload) && reply.ParseFromString(payload)) << i;
    EXPECT_FALSE(reply.reply_update_file().is_ok()) << i;
  }
  ASSERT_TRUE(server_.Stop());
  ASSERT_EQ(unlink((finish + "/.nimbora-finish").c_str()), 0);
  std::string error;
  EXPECT_FALSE(server_.Start(&error));
  EXPECT_NE(server_.Log().find(".nimbora-finish"), std::string::npos) << server_.Log();
  // Forgotten that it was marked, as a store from before the marker: the
  // latest content alone does not make the empty directory the store's.
  ASSERT_EQ(server_.RunStoreSql("UPDATE store SET marked = 0"), 1);
  PlaceContent(finish, "kept bytes");
  EXPECT_FALSE(server_.Start(&error));
  EXPECT_FALSE(std::filesystem::exists(finish + "/.nimbora-finish"));

  ASSERT_TRUE(RemoveTree(finish));
  ASSERT_EQ(rename((finish + ".real").c_str(), finish.c_str()), 0);
  ASSERT_EQ(unlink((finish + "/.nimbora-finish").c_str()), 0);
  ASSERT_EQ(server_.RunStoreSql("UPDATE store SET marked = 1"), 1);
  EXPECT_FALSE(server_.Start(&error));
  EXPECT_NE(server_.Log().find("has lost its"), std::string::npos) << server_.Log();
  ASSERT_EQ(server_.RunStoreSql("UPDATE store SET marked = 0"), 1);
  ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
  ASSERT_TRUE(alice_.Connect(server_.port()));
  PutFile(0, "lost.txt", "written while lost");
  std::map<std::string, std::string> stored;
  const cw::ReplyListDir root = List(0);
  for (const auto& file : root.subfiles()) stored[file.name()] = file.hash();
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored["kept.txt"], Sha1Of("kept bytes"));
  EXPECT_EQ(stored["lost.txt"], Sha1Of("written while lost"));
  EXPECT_TRUE(std::filesystem::exists(finish + "/.nimbora-finish"));
  // Marked again: a marker made by hand is taken.
  ASSERT_TRUE(server_.Stop());
  ASSERT_EQ(unlink((finish + "/.nimbora-finish").c_str()), 0);
  EXPECT_FALSE(server_.Start(&error));
  ASSERT_TRUE(WriteFileBytes(finish + "/.nimbora-finish", ""));
  ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
  EXPECT_NE(ReadFileBytes(finish + "/.nimbora-finish").find("store "), std::string::npos);
}

// Requests whose client closed the connection before the server read them
// (it gave up on a server stopped for longer than it waits) are not made: the
// client counts them as failed.
TEST_P(StoreTest, RequestsOfAClientThatHasGoneAreNotMade) {
  const std::string digest = PlaceContent(server_.finish_dir(), "never made");
  ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
  {
    FrameClient gone;
    const bool connected = gone.Connect(server_.port());
    const bool sent = connected && gone.SendRaw(build_frame(
                                       UpdateFileRequest(alice_token_, 0, "late.txt", 10, digest).SerializeAsString()));
    EXPECT_TRUE(sent);
  }  // closed
  ASSERT_EQ(kill(server_.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(List(0).subfiles_size(), 0) << "a request of a client that had gone was made";
  PutFile(0, "made.txt", "made");  // the server serves on
  EXPECT_EQ(List(0).subfiles_size(), 1);
}

// Writers on several connections are committed together; a kill while they
// stream must keep every registration that was acknowledged, each with its
// own content, and nothing of a half-committed group of requests.
TEST_P(StoreTest, AcknowledgedWritesOfManyClientsSurviveAKillAmongThem) {
  constexpr int kClients = 6;
  constexpr int kMaxFiles = 400;  // per client; the kill comes long before
  std::vector<std::string> digests;
  for (int c = 0; c < kClients; ++c) digests.push_back(PlaceContent(server_.finish_dir(), "content of " + std::to_string(c)));
  // All the contents have the same length, 12 bytes, as long as the client number has one digit.
  // More than ten clients would need a size for each.
  const int64_t size = static_cast<int64_t>(std::string("content of 0").size());
  std::vector<int64_t> dirs;
  for (int c = 0; c < kClients; ++c) dirs.push_back(MakeDir(0, "writer" + std::to_string(c)));
  // Each thread writes only its own element, and the main thread reads them after the join, so no
  // lock is needed. The vector must not be resized meanwhile.
  std::vector<int> acknowledged(kClients, 0);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      FrameClient client;
      std::string token;
      if (!client.Connect(server_.port()) || !Login(client, "alice", "alice-pw", &token)) return;
      ++started;
      cw::Package reply;
      for (int i = 0; i < kMaxFiles; ++i) {
        // Every third request goes with a second one in one group.
        std::string frames = build_frame(
            UpdateFileRequest(token, dirs[c], "f" + std::to_string(i), size, digests[c]).SerializeAsString());
        // Traced from the start: f0 and f1 go alone, f2 with f3, f4 alone, f5 with f6. The second
        // condition keeps a pair from running past kMaxFiles.
        bool pair = i % 3 == 2 && i + 1 < kMaxFiles;
        if (pair) {
          frames += build_frame(
              UpdateFileRequest(token, dirs[c], "f" + std::to_string(i + 1), size, digests[c]).SerializeAsString());
        }
        if (!client.SendRaw(frames)) return;
        for (int k = 0; k < (pair ? 2 : 1); ++k) {
          std::string payload;
          // A failure here is the expected end, because the kill breaks the connection in the
          // middle of the work. The thread just stops, and its count keeps the last confirmed
          // state.
          if (!client.ReceivePayload(&payload) || !reply.ParseFromString(payload) ||
              !reply.reply_update_file().is_ok()) {
            return;
          }
        }
        // Raised only after all replies of the group have arrived. If the kill falls between the
        // two replies of a pair, the first is not counted, so the number is a lower bound of what
        // must survive.
        acknowledged[c] = i + (pair ? 2 : 1);
        if (pair) ++i;
      }
    });
  }
  // Waits at most two seconds for all logins, then goes on regardless. The pause after it lets the
  // writers get well into their streams before the kill.
  for (int i = 0; i < 200 && started.load() < kClients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  server_.Kill();
  for (auto& thread : threads) thread.join();

  std::string error;
  ASSERT_TRUE(server_.Restart(&error)) << error;
  ASSERT_TRUE(alice_.Connect(server_.port()));
  int total = 0;
  for (int c = 0; c < kClients; ++c) {
    cw::ReplyListDir listing = List(dirs[c]);
    ASSERT_TRUE(listing.is_ok());
    std::map<std::string, std::string> found;
    for (const auto& file : listing.subfiles()) found[file.name()] = file.hash();
    // An acknowledged count of 4 means that f0 to f3 must be there. Files beyond that are allowed,
    // since the server may have stored them without getting the reply out.
    for (int i = 0; i < acknowledged[c]; ++i) {
      auto it = found.find("f" + std::to_string(i));
      ASSERT_NE(it, found.end()) << "writer " << c << " lost its acknowledged f" << i;
      EXPECT_EQ(it->second, digests[c]) << "writer " << c << " f" << i;
    }
    // Registered in order, so what is there beyond the acknowledged ones is
    // a run right after them: no gap.
    for (int i = 0; i < static_cast<int>(found.size()); ++i) {
      EXPECT_TRUE(found.count("f" + std::to_string(i))) << "writer " << c << " has a gap at f" << i;
    }
    total += acknowledged[c];
  }
  // Without this, a run in which no writer got anything done would pass, as the loops above would
  // have nothing to check.
  EXPECT_GT(total, 0) << "nothing was acknowledged before the kill";
}

TEST(ServerStartTest, RefusesToStartWithoutItsDirectories) {
  TempDir temp;
  struct Case {
    const char* what;
    std::string data;
    std::string finish;
    const char* message;
  } cases[] = {
      {"missing finish directory", temp.Sub("data", true), temp.Sub("no-finish"), "finish directory"},
      {"data path is a file", temp.Sub("file-data"), temp.Sub("finish", true), "data directory"},
      {"data parent missing", temp.Sub("no/such/data"), temp.Sub("finish", true), "data directory"},
  };
  // The table above only names this path; the file has to exist before the loop so that the data
  // path is occupied by something that is not a directory.
  WriteFileBytes(temp.Sub("file-data"), "x");
  for (const Case& c : cases) {
    VServerProcess server;
    server.SetDataDir(c.data);
    server.SetFinishDir(c.finish);
    std::string error;
    EXPECT_FALSE(server.Start(&error)) << c.what;
    // The refusal must also name the right directory, otherwise a start that failed for some
    // unrelated reason would pass.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
}

// Runs every StoreTest case of this file once for each store backend. Without it, the
// parameterized tests would have no values to run with.
INSTANTIATE_TEST_SUITE_P(, StoreTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
