#include "vserver/sqlite_checkpointer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vserver/sqlite_database.h"

namespace {

off_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Writers that commit without a pause, each on a Database of its own as the
// server's connections do, must not make the log grow without end: the
// checkpoints in the background must let it start again from its beginning.
// Each commit adds about one page; the log is asked to be copied from 1,000
// pages on, and it goes on growing while a copy runs, so it may reach a few
// thousand pages, but without its restarts it would reach about 12,000.
TEST(SqliteCheckpointer, LogStartsAgainUnderWritersThatNeverPause) {
  char pattern[] = "/tmp/nimbora-checkpoint-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string path = root + "/store.db";
  std::string error;
  {
    auto setup = SqliteDatabase::Open(path, true, &error, false);
    ASSERT_TRUE(setup) << error;
    ASSERT_TRUE(setup->Exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, writer INTEGER, body BLOB)"));
    constexpr int kWriters = 2;
    constexpr int kCommitsEach = 6000;
    std::vector<std::thread> writers;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::string local_error;
        auto db = SqliteDatabase::Open(path, false, &local_error, false);
        if (!db) {
          failures[w] = kCommitsEach;
          return;
        }
        const std::string body(3000, static_cast<char>('a' + w));
        for (int i = 0; i < kCommitsEach; ++i) {
          Transaction transaction(*db, TransactionKind::kWrite);
          Statement* insert = db->Prepare("INSERT INTO rows(writer, body) VALUES(?, ?)");
          if (!transaction.began() || !insert) {
            ++failures[w];
            continue;
          }
          insert->Bind(1, static_cast<int64_t>(w));
          insert->BindBlob(2, body);
          if (!insert->Run() || !transaction.Commit()) ++failures[w];
        }
      });
    }
    for (auto& writer : writers) writer.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], 0) << "writer " << w;

    constexpr off_t kPage = 4096;
    EXPECT_LT(SizeOf(path + "-wal"), 8000 * kPage);
    Statement* count = setup->Prepare("SELECT COUNT(*) FROM rows");
    ASSERT_TRUE(count && count->Step() == kStepRow);
    EXPECT_EQ(count->Int(0), kWriters * kCommitsEach);
    count->Reset();
  }
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
