// Two servers on one PostgreSQL database and one finish directory, with a
// client on each, moving and deleting the same directories at once: the
// moved directory's own deletion racing its move, and two directories moved
// into each other. Every outcome is that of some serial order: no orphan, no
// cycle, and both servers see the same tree. (multi_server_test.cpp races
// creations, and deletions of a move's target.)
#include <atomic>
#include <thread>

#include "tests/vserver/store_client.h"

namespace nimbora_test {
namespace {

using namespace comm_version;

class SharedStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    second_.SetDatabase(server_.database());
    second_.SetFinishDir(server_.finish_dir());
    std::string error;
    ASSERT_TRUE(second_.Start(&error)) << error;
    ASSERT_TRUE(alice_on_second_.Connect(second_.port()));
  }

  // Sends both requests at once, a on the first server and b on the second;
  // the replies in that order.
  std::pair<cw::Package, cw::Package> Race(const cw::Package& a, const cw::Package& b) {
    std::atomic<int> ready{0};
    cw::Package reply_a, reply_b;
    auto send = [&](FrameClient* client, const cw::Package& request, cw::Package* reply) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(client->Exchange(request, reply));
    };
    std::thread on_first(send, &alice_, std::cref(a), &reply_a);
    std::thread on_second(send, &alice_on_second_, std::cref(b), &reply_b);
    on_first.join();
    on_second.join();
    return {reply_a, reply_b};
  }

  // The directory's own record as the given connection's server sees it.
  cw::DirStruct Status(int64_t dir, FrameClient* client) {
    cw::Package reply = Send(ListDirRequest(alice_token_, dir, 0), client);
    EXPECT_TRUE(reply.reply_list_dir().is_ok()) << dir;
    return reply.reply_list_dir().current_dir();
  }

  // True when parent's listing holds dir, live or in the bin as its record says.
  bool ListedInParent(const cw::DirStruct& dir, FrameClient* client) {
    cw::ReplyListDir listing = Send(ListDirRequest(alice_token_, dir.pdir_id()), client).reply_list_dir();
    for (const auto& entry : dir.is_del() ? listing.del_subdirs() : listing.subdirs()) {
      if (entry.dir_id() == dir.dir_id()) return true;
    }
    return false;
  }

  VServerProcess second_;
  FrameClient alice_on_second_;
};

TEST_P(SharedStoreTest, MovesRacingDeletesAndCrossingMovesLeaveNoOrphanAndNoCycle) {
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    // A move racing a delete of the same directory.
    int64_t moving = MakeDir(0, "moving" + n);
    int64_t target = MakeDir(0, "target" + n);
    Race(MoveDirRequest(alice_token_, moving, target, "moved"), DelDirRequest(alice_token_, moving));
    // Two directories moved into each other: at most one move wins.
    int64_t p = MakeDir(0, "p" + n);
    int64_t q = MakeDir(0, "q" + n);
    auto [p_into_q, q_into_p] = Race(MoveDirRequest(alice_token_, p, q, "p"), MoveDirRequest(alice_token_, q, p, "q"));
    EXPECT_FALSE(p_into_q.reply_move_dir().is_ok() && q_into_p.reply_move_dir().is_ok()) << round;

    for (FrameClient* client : {&alice_, &alice_on_second_}) {
      cw::DirStruct moved = Status(moving, client);
      EXPECT_TRUE(moved.pdir_id() == 0 || moved.pdir_id() == target) << round;
      EXPECT_TRUE(ListedInParent(moved, client)) << "an orphan in round " << round;
      cw::DirStruct p_status = Status(p, client);
      cw::DirStruct q_status = Status(q, client);
      EXPECT_FALSE(p_status.pdir_id() == q && q_status.pdir_id() == p) << "a cycle in round " << round;
      EXPECT_TRUE(ListedInParent(p_status, client)) << round;
      EXPECT_TRUE(ListedInParent(q_status, client)) << round;
    }
  }
}

// Several servers on one store is what PostgreSQL is for; a SQLite file has
// one server.
INSTANTIATE_TEST_SUITE_P(, SharedStoreTest, ::testing::Values(StoreBackend::kPostgresql), BackendTestName);

}  // namespace
}  // namespace nimbora_test
