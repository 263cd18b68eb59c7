// NimboraVSService backup: copies taken while clients register versions are
// each one consistent state of the store, a server started on a copy lists
// the same trees, and a backup never writes over an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

// The database file's name inside a data directory.
constexpr const char kDatabaseName[] = "nimbora-vs.db";

// One line per entry of a listing, sorted: name, identifier, version, size
// and digest, so that two listings compare as wholes.
std::vector<std::string> Describe(const cw::ReplyListDir& listing) {
  std::vector<std::string> lines;
  for (const auto& d : listing.subdirs()) lines.push_back("dir " + d.name() + " " + std::to_string(d.dir_id()));
  for (const auto& f : listing.subfiles()) {
    lines.push_back("file " + f.name() + " " + std::to_string(f.file_id()) + " v" + std::to_string(f.version()) +
                    " " + std::to_string(f.size()) + " " + f.hash());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string FileName(char owner, int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%04d", owner, n);
  return name;
}

class BackupTest : public StoreTest {
 protected:
  // The root listings of alice and bob from a server started on a data
  // directory whose database is `copy` (moved there), with the live
  // server's finish directory.
  std::vector<std::vector<std::string>> ListCopy(const std::string& copy) {
    VServerProcess restored;
    const std::string data = restored.root_dir() + "/restored-data";
    EXPECT_TRUE(MakeDirs(data));
    EXPECT_EQ(rename(copy.c_str(), (data + "/" + kDatabaseName).c_str()), 0) << copy;
    restored.SetDataDir(data);
    restored.SetFinishDir(server_.finish_dir());
    std::string error;
    EXPECT_TRUE(restored.Start(&error)) << error;
    std::vector<std::vector<std::string>> trees;
    for (const char* user : {"alice", "bob"}) {
      FrameClient client;
      std::string token;
      EXPECT_TRUE(client.Connect(restored.port()));
      EXPECT_TRUE(Login(client, user, std::string(user) + "-pw", &token)) << restored.Log();
      cw::Package reply;
      EXPECT_TRUE(client.Exchange(ListDirRequest(token, 0), &reply));
      EXPECT_TRUE(reply.reply_list_dir().is_ok());
      trees.push_back(Describe(reply.reply_list_dir()));
    }
    return trees;
  }

  std::vector<std::vector<std::string>> ListLive() {
    return {Describe(List(0)), Describe(Send(ListDirRequest(bob_token_, 0), &bob_).reply_list_dir())};
  }

  int Backup(const std::string& destination, std::string* out = nullptr) {
    return server_.RunAdmin({"backup", destination}, "", out);
  }
};

TEST_P(BackupTest, CopiesTakenDuringWritesAreConsistentAndRestoreTheSameTrees) {
  std::atomic<bool> stop{false};
  std::atomic<int> written[2] = {0, 0};
  // Each writer registers its files one after another on its own connection,
  // so any consistent state holds a gap-free prefix of its names.
  auto writer = [&](int index) {
    FrameClient* client = index == 0 ? &alice_ : &bob_;
    const std::string& token = index == 0 ? alice_token_ : bob_token_;
    const char owner = index == 0 ? 'a' : 'b';
    for (int n = 0; n < 3000 && !stop; ++n) {
      const std::string bytes = "content of " + FileName(owner, n);
      const std::string digest = PlaceContent(server_.finish_dir(), bytes);
      cw::Package reply = Send(
          UpdateFileRequest(token, 0, FileName(owner, n), static_cast<int64_t>(bytes.size()), digest), client);
      if (!reply.reply_update_file().is_ok()) break;
      ++written[index];
    }
  };
  std::thread alice(writer, 0);
  std::thread bob(writer, 1);
  for (int i = 0; i < 200 && (written[0] < 5 || written[1] < 5); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string dir = server_.root_dir();
  std::vector<std::string> copies;
  for (int i = 0; i < 3; ++i) {
    const std::string copy = dir + "/during-" + std::to_string(i) + ".db";
    std::string out;
    EXPECT_EQ(Backup(copy, &out), 0) << out << server_.Log();
    copies.push_back(copy);
  }
  const int during[2] = {written[0], written[1]};
  stop = true;
  alice.join();
  bob.join();
  ASSERT_GE(std::min(during[0], during[1]), 5) << "the writers ran while the copies were taken";

  const auto live = ListLive();
  ASSERT_EQ(live[0].size(), static_cast<size_t>(written[0]));
  ASSERT_EQ(live[1].size(), static_cast<size_t>(written[1]));
  for (const std::string& copy : copies) {
    struct stat info;
    ASSERT_EQ(stat(copy.c_str(), &info), 0) << copy;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << copy;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_NE(access((copy + suffix).c_str(), F_OK), 0) << "a copy is one file: " << copy << suffix;
    }
    const auto trees = ListCopy(copy);
    ASSERT_EQ(trees.size(), 2u);
    for (int who = 0; who < 2; ++who) {
      // A prefix of what the live store holds now, entry for entry.
      const auto& tree = trees[who];
      ASSERT_LE(tree.size(), live[who].size()) << copy;
      EXPECT_TRUE(std::equal(tree.begin(), tree.end(), live[who].begin())) << copy << " user " << who;
    }
  }

  // Taken after the writes: exactly the live trees.
  const std::string last = dir + "/after.db";
  ASSERT_EQ(Backup(last), 0) << server_.Log();
  EXPECT_EQ(ListCopy(last), live);
}

// Whether path holds a whole SQLite database file: its header, and as many
// pages as the header counts.
bool IsWholeDatabaseFile(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  if (bytes.size() < 100 || bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0) return false;
  auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])); };
  uint32_t page_size = byte(16) << 8 | byte(17);
  if (page_size == 1) page_size = 65536;
  const uint32_t pages = byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
  return page_size != 0 && bytes.size() == static_cast<size_t>(page_size) * pages;
}

// Backups killed (SIGKILL) at moments across their run: none leaves a file
// under the copy's name that is not a whole copy (a restore would take an
// empty or cut file for the store, and its sweep would remove every content
// the real store refers to); what a killed one leaves is under a name of its
// own.
TEST_P(BackupTest, ABackupKilledHalfWayLeavesNoPartOfACopyUnderItsName) {
  for (int n = 0; n < 400; ++n) {
    const std::string bytes = "content " + std::to_string(n) + std::string(200, 'x');
    const std::string digest = PlaceContent(server_.finish_dir(), bytes);
    ASSERT_TRUE(Send(UpdateFileRequest(alice_token_, 0, FileName('a', n), static_cast<int64_t>(bytes.size()), digest),
                     &alice_)
                    .reply_update_file()
                    .is_ok());
  }
  const std::string dir = server_.root_dir() + "/killed";
  ASSERT_TRUE(MakeDirs(dir));
  int whole = 0;
  for (int delay_ms = 0; delay_ms <= 40; delay_ms += 2) {
    const std::string copy = dir + "/copy-" + std::to_string(delay_ms) + ".db";
    const pid_t pid = SpawnProgram(VServerExecutable(), {"backup", copy, "--data", server_.data_dir()}, {},
                                   dir + "/out", dir + "/err");
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitForExit(pid, 30000).has_value());
    if (access(copy.c_str(), F_OK) != 0) continue;
    EXPECT_TRUE(IsWholeDatabaseFile(copy)) << copy << " is not a whole copy";
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_NE(access((copy + suffix).c_str(), F_OK), 0) << copy << suffix;
    }
    ++whole;
  }
  EXPECT_LT(whole, 21) << "no kill came before the copy was done: the test proves nothing";
}

TEST_P(BackupTest, NeverOverwritesAndLeavesNothingWhenItFails) {
  const std::string dir = server_.root_dir();
  const std::string existing = dir + "/existing.db";
  ASSERT_TRUE(WriteFileBytes(existing, "keep me"));
  const std::string dangling = dir + "/dangling.db";
  const std::string dangling_target = dir + "/made-through-link.db";
  ASSERT_EQ(symlink(dangling_target.c_str(), dangling.c_str()), 0);

  struct Case {
    std::string destination;
    std::string must_not_exist;
  } cases[] = {
      {existing, ""},
      {dangling, dangling_target},
      {dir + "/no-such-dir/copy.db", dir + "/no-such-dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backup(c.destination), 1) << c.destination;
    if (!c.must_not_exist.empty()) {
      EXPECT_NE(access(c.must_not_exist.c_str(), F_OK), 0) << c.must_not_exist;
    }
  }
  EXPECT_EQ(ReadFileBytes(existing), "keep me");

  // A data directory without a database: refused, and no database is made.
  VServerProcess empty;
  const std::string copy = dir + "/from-empty.db";
  EXPECT_EQ(empty.RunAdmin({"backup", copy}), 1);
  EXPECT_NE(access(copy.c_str(), F_OK), 0);
  EXPECT_NE(access((empty.data_dir() + "/" + kDatabaseName).c_str(), F_OK), 0);

  // The mode is 0600 whatever the umask.
  const mode_t old_mask = umask(0);
  const std::string open_copy = dir + "/umask-zero.db";
  EXPECT_EQ(Backup(open_copy), 0);
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(open_copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A backup is a copy of the SQLite file; a PostgreSQL store is backed up
// with PostgreSQL's own tools.
INSTANTIATE_TEST_SUITE_P(, BackupTest, ::testing::Values(StoreBackend::kSqlite), BackendTestName);

}  // namespace
}  // namespace nimbora_test
