// A random-operation exerciser of file systems: a seeded sequence of opens
// (read-write, appending, truncating), writes at random offsets, appends,
// reads, truncates by descriptor and by path, renames, unlinks, writes from
// child processes that inherit a descriptor, and closes of duplicates, on a
// few files through several descriptors at once.
//
// Given two directories it runs every operation on both in lockstep and
// compares what each returned (results, errno, bytes read): a mounted drive
// against a local directory. Given one it only runs, to time a file system.
// One object belongs to one thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nimbora_test {

class RandomOperations {
 public:
  RandomOperations(std::vector<std::string> dirs, uint32_t seed);
  RandomOperations(const RandomOperations&) = delete;
  RandomOperations& operator=(const RandomOperations&) = delete;

  // Runs count operations, then closes every descriptor. Returns the first
  // disagreement between the directories ("" when they always agreed).
  std::string Run(int count);

 private:
  struct Open {
    std::vector<int> fds;  // one per directory
    bool append;
  };

  void Step(int index);
  void Compare(const std::string& what, const std::vector<long>& results, const std::vector<int>& errors);
  template <typename Call>
  void OnEach(const std::string& what, Call call);
  void CloseOpen(size_t which);
  std::string PathOf(size_t dir, const std::string& name) const;
  std::string AnyName();

  std::vector<std::string> dirs_;
  std::mt19937 random_;
  std::vector<Open> opens_;
  std::string mismatch_;
};

}  // namespace nimbora_test
