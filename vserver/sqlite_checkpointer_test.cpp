#include "vserver/sqlite_checkpointer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vserver/sqlite_database.h"

namespace {

// The first salt of a WAL file's header, which SQLite adds one to each time
// the log starts again from its beginning; 0 when it cannot be read.
uint32_t LogSalt(const std::string& wal_path) {
  std::ifstream file(wal_path, std::ios::binary);
  unsigned char header[20] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  return static_cast<uint32_t>(header[16]) << 24 | static_cast<uint32_t>(header[17]) << 16 |
         static_cast<uint32_t>(header[18]) << 8 | header[19];
}

// Writers that commit without a pause, each on a Database of its own as the
// server's connections do, must not make the log grow without end: the
// checkpoints in the background must let it start again from its beginning.
// The log is asked to be copied from 1,000 pages on; without the restarts
// it grows to over 30,000 pages here. How far it grows while a copy runs
// depends on the machine, so the restarts are counted instead: each adds
// one to the first salt of the log's header.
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
    const uint32_t first_salt = LogSalt(path + "-wal");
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

    EXPECT_GE(LogSalt(path + "-wal") - first_salt, 2u) << "the log never started again";
    Statement* count = setup->Prepare("SELECT COUNT(*) FROM rows");
    ASSERT_TRUE(count && count->Step() == kStepRow);
    EXPECT_EQ(count->Int(0), kWriters * kCommitsEach);
    count->Reset();
  }
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
