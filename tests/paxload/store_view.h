// What the store holds, as the server lists it: a test logs in over its own
// connection and walks a directory into a map of relative paths. Every wait
// is bounded by the frame client's time limits. One StoreView per thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tests/support/frame_client.h"

namespace paxload_test {

struct StoredFile {
  int64_t size = 0;
  std::string hash;  // 20 raw bytes
  int32_t version = 0;
  double time = 0;   // the file's time as listings show it
};

struct StoredDir {
  int64_t dirId = 0;
  int64_t groupId = 0;
  int32_t specialType = 0;
};

class StoreView {
 public:
  // False when the connection or the login fails.
  bool Open(uint16_t port, const std::string& account, const std::string& password);

  // The sub-directories of (dirId, groupId) by name. False when the listing fails.
  bool SubDirs(int64_t dirId, int64_t groupId, std::map<std::string, StoredDir>* dirs);

  // Everything below the directory: files by relative path ("a/b.txt") and
  // directories by relative path. False when a listing fails.
  bool Walk(const StoredDir& top, std::map<std::string, StoredFile>* files, std::set<std::string>* dirs);

 private:
  bool List(int64_t dirId, int64_t groupId, comm_web2vs::ReplyListDir* reply);
  bool WalkBelow(const StoredDir& dir, const std::string& prefix, std::map<std::string, StoredFile>* files,
                 std::set<std::string>* dirs, int depth);

  nimbora_test::FrameClient client_;
  std::string token_;
};

}  // namespace paxload_test
