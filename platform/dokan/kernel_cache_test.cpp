/*
 * Plays scripted sequences of opens, releases and forgets against the kernel cache table and
 * checks the keep answer each open gets. A case is a list of steps run in order on one table, so
 * an expected answer depends on the steps before it. The outcome comes from three things the table
 * holds per path: the tag, whether it is sure, and the number of live opens. A separate test
 * floods the table with idle paths and checks that its size stays bounded.
 */
#include "platform/dokan/kernel_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step of a case: an open (with the keep it must get), the release of an
// open of a path, or a rename or unlink at a path.
enum class Op { kOpen, kWriteOpen, kRelease, kForget };
struct Step {
  Op op;
  std::wstring path;
  // Tag 0 means unknown bytes; releases and forgets leave it at the default because they take only
  // a path.
  uint64_t tag = 0;
  bool keep = false;  // for opens
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Traced for the writer case: the write open makes the path unsure, so the next open with the same
// tag 7 gets false. Three releases then bring the live opens to zero. The open after them starts
// afresh and still drops, and only the one after that keeps.
const std::vector<Case> kCases = {
    {"the first open drops, a reopen with the same bytes keeps",
     {{Op::kOpen, L"\\f", 7, false}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, true}}},
    {"other bytes drop, and are then kept",
     {{Op::kOpen, L"\\f", 7, false}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 8, false},
      {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 8, true}}},
    {"unknown bytes are never kept, nor what follows them",
     {{Op::kOpen, L"\\f", 0, false}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 0, false},
      {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, false}}},
    {"two readers of the same bytes share the pages",
     {{Op::kOpen, L"\\f", 7, false}, {Op::kOpen, L"\\f", 7, true}, {Op::kRelease, L"\\f"},
      {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, true}}},
    {"a writer among readers: nothing kept until a fresh start",
     {{Op::kOpen, L"\\f", 7, false}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, true},
      {Op::kWriteOpen, L"\\f", 7, false}, {Op::kOpen, L"\\f", 7, false}, {Op::kRelease, L"\\f"},
      {Op::kRelease, L"\\f"}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, false},
      {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, true}}},
    {"a reader of older bytes still open: its reads may fill the pages",
     {{Op::kOpen, L"\\f", 7, false}, {Op::kOpen, L"\\f", 8, false}, {Op::kRelease, L"\\f"},
      {Op::kOpen, L"\\f", 8, false}, {Op::kRelease, L"\\f"}, {Op::kRelease, L"\\f"},
      {Op::kOpen, L"\\f", 8, false}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 8, true}}},
    {"a rename of a directory above forgets the files below, not beside",
     {{Op::kOpen, L"\\d\\f", 7, false}, {Op::kRelease, L"\\d\\f"}, {Op::kOpen, L"\\dd", 9, false},
      {Op::kRelease, L"\\dd"}, {Op::kForget, L"\\d"}, {Op::kOpen, L"\\d\\f", 7, false},
      {Op::kOpen, L"\\dd", 9, true}}},
    {"a rename while open: the open's pages move with it",
     {{Op::kOpen, L"\\f", 7, false}, {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, true},
      {Op::kForget, L"\\f"}, {Op::kOpen, L"\\f", 7, false}, {Op::kRelease, L"\\f"},
      {Op::kRelease, L"\\f"}, {Op::kOpen, L"\\f", 7, false}}},
};

TEST(KernelCacheTable, KeepsPagesOnlyWhileTheyHoldTheOpensBytes) {
  for (const Case& c : kCases) {
    // A new table for each case, since tags left by an earlier case on the same path would change
    // the first answer.
    KernelCacheTable table;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::kOpen:
        case Op::kWriteOpen:
          EXPECT_EQ(NoteOpenForKernelCache(table, step.path, step.tag, step.op == Op::kWriteOpen), step.keep)
              << c.name << ", step " << i;
          break;
        case Op::kRelease:
          NoteReleaseForKernelCache(table, step.path);
          break;
        case Op::kForget:
          ForgetKernelCacheBelow(table, step.path);
          break;
      }
    }
  }
}

TEST(KernelCacheTable, GrowsNoFurtherThanItsLimitWithIdleEntries) {
  KernelCacheTable table;
  // This makes 65536 + 10 = 65546 different paths, each released before the next opens, so the
  // older entries are idle when the limit is reached.
  for (size_t i = 0; i < kKernelCacheTableLimit + 10; ++i) {
    const std::wstring path = L"\\f" + std::to_wstring(i);
    NoteOpenForKernelCache(table, path, 7, false);
    NoteReleaseForKernelCache(table, path);
  }
  EXPECT_LE(table.entries.size(), kKernelCacheTableLimit);
}

}  // namespace
