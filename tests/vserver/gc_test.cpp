// Content lifetime against the real server: "NimboraVSService gc" and the
// sweep inside "serve" remove old content files that no version references,
// keep every referenced one (recycle bin included), leave whatever is not a
// content file alone, and never take the content of a registration that
// races them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// "PATH BYTES" lines of a gc report, without its summary.
std::set<std::string> FileLines(const std::string& report) {
  std::set<std::string> lines;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("removed ", 0) != 0 && line.rfind("would remove ", 0) != 0) lines.insert(line);
  }
  return lines;
}

class GcTest : public StoreTest {
 protected:
  int Gc(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> full = {"gc", "--finish", server_.finish_dir()};
    full.insert(full.end(), args.begin(), args.end());
    return server_.RunAdmin(full, "", out);
  }
  std::string PathOf(const std::string& bytes) { return ContentPath(server_.finish_dir(), Sha1Of(bytes)); }
};

TEST_P(GcTest, RemovesOnlyOldUnreferencedContentAndReportsItTheSameInADryRun) {
  PutFile(0, "live.txt", "first version");
  PutFile(0, "live.txt", "second version");  // the first stays as an earlier version
  int64_t binned = PutFile(0, "binned.txt", "in the recycle bin");
  ASSERT_TRUE(Send(DelFileRequest(alice_token_, binned)).reply_del_file().is_ok());
  std::string bobs = PlaceContent(server_.finish_dir(), "bob's");
  ASSERT_TRUE(Send(UpdateFileRequest(bob_token_, 0, "b", 5, bobs), &bob_).reply_update_file().is_ok());
  const std::string referenced[] = {"first version", "second version", "in the recycle bin", "bob's"};
  const std::string orphans[] = {"never registered", "nor was this one"};
  for (const std::string& bytes : orphans) PlaceContent(server_.finish_dir(), bytes);
  // What is not a content file stays, whatever its age.
  std::string level = PathOf("x").substr(0, PathOf("x").rfind('/'));
  MakeDirs(level);
  const std::string junk[] = {PathOf("x") + ".4242.4242.part", level + "/notes.txt",
                              server_.finish_dir() + "/stray"};
  for (const std::string& path : junk) WriteFileBytes(path, "junk");
  std::string link = PathOf("a link");
  MakeDirs(link.substr(0, link.rfind('/')));
  ASSERT_EQ(symlink(PathOf("second version").c_str(), link.c_str()), 0);

  // Everything is younger than the default grace period of a day.
  std::string out;
  ASSERT_EQ(Gc({}, &out), 0) << out;
  EXPECT_NE(out.find("removed 0 content files, 0 bytes"), std::string::npos) << out;
  for (const std::string& bytes : orphans) EXPECT_TRUE(Exists(PathOf(bytes))) << bytes;

  std::string dry, real;
  ASSERT_EQ(Gc({"--grace", "0", "--dry-run"}, &dry), 0) << dry;
  const std::string bytes = std::to_string(std::string(orphans[0]).size() + std::string(orphans[1]).size());
  EXPECT_NE(dry.find("would remove 2 content files, " + bytes + " bytes"), std::string::npos) << dry;
  for (const std::string& content : orphans) EXPECT_TRUE(Exists(PathOf(content))) << content;
  ASSERT_EQ(Gc({"--grace", "0"}, &real), 0) << real;
  EXPECT_NE(real.find("removed 2 content files, " + bytes + " bytes"), std::string::npos) << real;
  std::set<std::string> expected;
  for (const std::string& content : orphans) {
    expected.insert(PathOf(content) + " " + std::to_string(content.size()));
    EXPECT_FALSE(Exists(PathOf(content))) << content;
  }
  EXPECT_EQ(FileLines(dry), expected) << dry;
  EXPECT_EQ(FileLines(real), expected) << real;
  for (const std::string& content : referenced) EXPECT_EQ(ReadFileBytes(PathOf(content)), content);
  for (const std::string& path : junk) EXPECT_TRUE(Exists(path)) << path;
  EXPECT_TRUE(Exists(link));

  // Emptied out of the recycle bin, its content goes at the next sweep.
  ASSERT_TRUE(Send(DelFileRequest(alice_token_, binned, true)).reply_del_file().is_ok());
  ASSERT_EQ(Gc({"--grace", "0"}, &out), 0) << out;
  EXPECT_EQ(FileLines(out), std::set<std::string>{PathOf("in the recycle bin") + " 18"}) << out;
  EXPECT_EQ(ReadFileBytes(PathOf("second version")), "second version");
}

// A mistyped data directory or database must not make every content look
// unreferenced.
TEST_P(GcTest, RefusesToSweepWithoutTheStore) {
  PlaceContent(server_.finish_dir(), "kept");
  std::string err = server_.root_dir() + "/gc.err";
  std::vector<std::string> store = {"--data", server_.root_dir() + "/none"};
  if (GetParam() == StoreBackend::kPostgresql) store = {"--database", server_.database() + "_none"};
  std::vector<std::string> args = {"gc", "--finish", server_.finish_dir(), "--grace", "0"};
  args.insert(args.end(), store.begin(), store.end());
  EXPECT_EQ(RunProgram(VServerExecutable(), args, {}, "", server_.root_dir() + "/gc.out", err, 60000), 1);
  EXPECT_NE(ReadFileBytes(err).find("cannot open the database"), std::string::npos) << ReadFileBytes(err);
  EXPECT_TRUE(Exists(PathOf("kept")));
}

// Only a server marks a finish directory: a gc, real or dry, pointed at a
// directory that is not the store's leaves no marker there, and the store
// does not take it for its own later.
TEST_P(GcTest, MarksNoDirectory) {
  const std::string elsewhere = server_.root_dir() + "/elsewhere";
  ASSERT_TRUE(MakeDirs(elsewhere));
  ASSERT_TRUE(server_.Stop());
  ASSERT_EQ(server_.RunStoreSql("UPDATE store SET marked = 0"), 1);  // as a store no server has served
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"gc", "--finish", elsewhere, "--grace", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    server_.RunAdmin(args, "", &out);
    EXPECT_FALSE(Exists(elsewhere + "/.nimbora-finish")) << out;
  }
}

class GcRaceTest : public BackendTest {};

// Registrations while "serve" sweeps with no grace period and gc commands
// sweep beside it: a registration either finds its content (and keeps it)
// or is refused and placed again, as a client would; at the end every
// version of the store has its content, checked byte for byte.
TEST_P(GcRaceTest, RegistrationsRacingSweepsNeverLoseTheirContent) {
  VServerProcess& server = server_;
  server.SetExtraArgs({"--gc-interval", "0.02", "--gc-grace", "0"});
  ASSERT_TRUE(server.AddAccount("alice", "alice-pw"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  FrameClient client;
  std::string token;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(Login(client, "alice", "alice-pw", &token));

  // A file of the store first (a store without versions sweeps nothing).
  {
    const std::string bytes = "the first file";
    cw::Package reply;
    ASSERT_TRUE(client.Exchange(UpdateFileRequest(token, 0, "first", static_cast<int64_t>(bytes.size()),
                                                  PlaceContent(server.finish_dir(), bytes)),
                                &reply));
    ASSERT_TRUE(reply.reply_update_file().is_ok());
  }
  // The sweep in serve runs: an orphan goes within a bounded wait.
  std::string orphan = ContentPath(server.finish_dir(), PlaceContent(server.finish_dir(), "orphan"));
  for (int i = 0; i < 1000 && Exists(orphan); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Exists(orphan)) << server.Log();

  std::atomic<bool> done{false};
  std::thread commands([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      server.RunAdmin({"gc", "--finish", server.finish_dir(), "--grace", "0"});
    }
  });
  constexpr int kFiles = 300;
  int refusals = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes = "content number " + std::to_string(i);
    bool registered = false;
    for (int attempt = 0; attempt < 50 && !registered; ++attempt) {
      std::string digest = PlaceContent(server.finish_dir(), bytes);
      cw::Package reply;
      ASSERT_TRUE(client.Exchange(
          UpdateFileRequest(token, 0, "f" + std::to_string(i), static_cast<int64_t>(bytes.size()), digest), &reply));
      registered = reply.reply_update_file().is_ok();
      if (!registered) ++refusals;
    }
    ASSERT_TRUE(registered) << i;
  }
  done.store(true);
  commands.join();
  // More sweeps after the last registration: nothing referenced may go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // On a shared store one sweep runs at a time: a gc that finds serve's own
  // sweep running does nothing and says so (exit code 1); it is tried again.
  std::string out;
  int code = 1;
  for (int attempt = 0; attempt < 100 && code != 0; ++attempt) {
    code = server.RunAdmin({"gc", "--finish", server.finish_dir(), "--grace", "0"}, "", &out);
  }
  ASSERT_EQ(code, 0) << out;

  cw::Package listing;
  ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &listing));
  ASSERT_EQ(listing.reply_list_dir().subfiles_size(), kFiles + 1);
  for (const auto& file : listing.reply_list_dir().subfiles()) {
    std::string expected = file.name() == "first" ? "the first file" : "content number " + file.name().substr(1);
    EXPECT_EQ(ReadFileBytes(ContentPath(server.finish_dir(), file.hash())), expected) << file.name();
  }
  EXPECT_TRUE(server.Stop()) << server.Log();
  std::printf("registrations refused after a sweep took their content: %d of %d\n", refusals, kFiles);
}

class TwoStoresTest : public BackendTest {
 protected:
  // Starts server, sweeping every 50 ms with no grace, with one file
  // holding bytes in an account of its own; its token in *token.
  void StartWithOneFile(VServerProcess& server, const std::string& bytes, FrameClient* client, std::string* token) {
    server.SetExtraArgs({"--gc-interval", "0.05", "--gc-grace", "0"});
    ASSERT_TRUE(server.AddAccount("carol", "carol-pw"));
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(client->Connect(server.port()));
    ASSERT_TRUE(Login(*client, "carol", "carol-pw", token));
    ASSERT_TRUE(Register(server, *client, *token, "first", bytes));
  }
  static bool Register(VServerProcess& server, FrameClient& client, const std::string& token, const std::string& name,
                       const std::string& bytes) {
    cw::Package reply;
    return client.Exchange(UpdateFileRequest(token, 0, name, static_cast<int64_t>(bytes.size()),
                                             PlaceContent(server.finish_dir(), bytes)),
                           &reply) &&
           reply.reply_update_file().is_ok();
  }
  // Puts bytes in place of path at once, as a remount shows another file.
  static void Replace(const std::string& path, const std::string& bytes) {
    WriteFileBytes(path + ".new", bytes);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  }
};

// The contents of two stores in one finish directory would each be swept by
// the other, which does not reference them: a store neither starts, nor
// sweeps, nor registers in a finish directory whose marker names another
// store, while it is so. A marker from before stores had an identity is
// taken by the store that serves it.
TEST_P(TwoStoresTest, AStoreNeitherServesNorSweepsAnotherStoresFinishDirectory) {
  VServerProcess other;
  UseBackend(&other);
  if (IsSkipped() || HasFatalFailure()) return;
  FrameClient mine, theirs;
  std::string my_token, their_token;
  StartWithOneFile(server_, "mine", &mine, &my_token);
  StartWithOneFile(other, "theirs", &theirs, &their_token);
  if (HasFatalFailure()) return;
  const std::string marker = server_.finish_dir() + "/.nimbora-finish";
  const std::string my_marker = ReadFileBytes(marker);
  const std::string their_marker = ReadFileBytes(other.finish_dir() + "/.nimbora-finish");
  ASSERT_NE(my_marker, their_marker);
  const std::string mine_path = ContentPath(server_.finish_dir(), Sha1Of("mine"));

  ASSERT_TRUE(other.Stop());
  const std::string their_finish = other.finish_dir();
  other.SetFinishDir(server_.finish_dir());
  EXPECT_FALSE(other.Start());
  EXPECT_NE(other.Log().find("is another store's"), std::string::npos) << other.Log();
  std::string out;
  EXPECT_NE(other.RunAdmin({"gc", "--finish", server_.finish_dir(), "--grace", "0"}, "", &out), 0) << out;
  EXPECT_TRUE(Exists(mine_path));

  // The running server's directory now shows the other store's marker.
  Replace(marker, their_marker);
  const std::string orphan = ContentPath(server_.finish_dir(), PlaceContent(server_.finish_dir(), "orphan"));
  for (int i = 0; i < 500 && server_.Log().find("this sweep is skipped") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(server_.Log().find("this sweep is skipped"), std::string::npos) << server_.Log();
  EXPECT_FALSE(Register(server_, mine, my_token, "second", "second"));
  EXPECT_TRUE(Exists(orphan));
  EXPECT_TRUE(Exists(mine_path));
  // Its own again: it registers and sweeps.
  Replace(marker, my_marker);
  EXPECT_TRUE(Register(server_, mine, my_token, "second", "second"));
  for (int i = 0; i < 500 && Exists(orphan); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Exists(orphan)) << server_.Log();

  ASSERT_TRUE(server_.Stop());
  const std::string unnamed = my_marker.substr(0, my_marker.find("store "));
  ASSERT_NE(unnamed, my_marker);
  Replace(marker, unnamed);
  std::string error;
  ASSERT_TRUE(server_.Start(&error)) << error << server_.Log();
  EXPECT_EQ(ReadFileBytes(marker), my_marker);
  EXPECT_FALSE(other.Start());
  other.SetFinishDir(their_finish);
  ASSERT_TRUE(other.Start(&error)) << error << other.Log();
  for (VServerProcess* server : {&server_, &other}) {
    FrameClient client;
    std::string token;
    ASSERT_TRUE(client.Connect(server->port()));
    ASSERT_TRUE(Login(client, "carol", "carol-pw", &token));
    cw::Package listing;
    ASSERT_TRUE(client.Exchange(ListDirRequest(token, 0), &listing));
    for (const auto& file : listing.reply_list_dir().subfiles()) {
      EXPECT_TRUE(Exists(ContentPath(server->finish_dir(), file.hash()))) << file.name();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, GcTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);
INSTANTIATE_TEST_SUITE_P(, TwoStoresTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);
INSTANTIATE_TEST_SUITE_P(, GcRaceTest, ::testing::ValuesIn(kEveryStoreBackend), BackendTestName);

}  // namespace
}  // namespace nimbora_test
