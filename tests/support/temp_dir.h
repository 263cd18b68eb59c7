// A directory of its own under $TMPDIR (default /tmp) for one test, removed
// with everything in it when the object goes. Not shared between threads.
#pragma once

#include <string>

namespace nimbora_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "nimbora-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name, made as a directory (parents included) when asked.
  std::string Sub(const std::string& name, bool make = false) const;

 private:
  std::string path_;
};

// Removes a file or a whole tree; true when nothing is left.
bool RemoveTree(const std::string& path);
// Makes a directory and its missing parents.
bool MakeDirs(const std::string& path);
// Writes bytes to a file, replacing it; false when a write or the close fails.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// The whole content of a file, or empty.
std::string ReadFileBytes(const std::string& path);

}  // namespace nimbora_test
