// Uploading a tree with paxload against doing the same work with the standard
// tools: hashing every file with sha1sum and copying the tree with cp -r. Both
// run on the same tree in the same run, with the tree in the page cache and
// dirty pages written back before each timed step. Two trees: a few large
// files (1 GiB in all) and 10,000 small files.
//
// Usage: paxload_bench [large|small|both]   (default both)
// PAXLOAD_BENCH_DATA_DIR, when set, names a directory under which the server
// keeps its database (for example on tmpfs, to tell the client's share of
// the time from the cost of the server's durable commits).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimeoutMs = 30 * 60 * 1000;

bool WriteRandomFile(const std::string& path, size_t size, std::mt19937_64* random) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  size_t left = size;
  while (left > 0) {
    for (auto& word : block) word = (*random)();
    const size_t n = std::min(left, block.size() * sizeof(uint64_t));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= n;
  }
  return std::fclose(f) == 0;
}

bool MakeLargeTree(const std::string& root) {
  std::mt19937_64 random(7);
  const size_t kFileSize = 256u << 20;
  for (int i = 0; i < 4; ++i) {
    const std::string dir = root + "/part" + std::to_string(i % 2);
    if (!nimbora_test::MakeDirs(dir)) return false;
    if (!WriteRandomFile(dir + "/large" + std::to_string(i) + ".bin", kFileSize, &random)) return false;
  }
  return true;
}

// 10,000 files of 1 to 8 KiB with distinct contents, 100 to a directory.
bool MakeSmallTree(const std::string& root) {
  std::mt19937_64 random(11);
  for (int i = 0; i < 10000; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0 && !nimbora_test::MakeDirs(dir)) return false;
    const size_t size = 1024 + random() % 7168;
    if (!WriteRandomFile(dir + "/f" + std::to_string(i) + ".dat", size, &random)) return false;
  }
  return true;
}

int Shell(const std::string& command, const std::string& logDir) {
  return nimbora_test::RunProgram("/bin/sh", {"-c", command}, {"PATH=/usr/bin:/bin"}, "", logDir + "/sh.out",
                                  logDir + "/sh.err", kTimeoutMs);
}

// Writes dirty pages back and reads the tree once, so that every timed step
// starts from the same cache state.
void Settle(const std::string& tree, const std::string& logDir) {
  Shell("sync; find '" + tree + "' -type f -print0 | xargs -0 cat > /dev/null; sync", logDir);
}

// CPU seconds (user and system) of the children reaped so far.
double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool RunScenario(const char* name, bool (*make)(const std::string&), double goal) {
  nimbora_test::TempDir work("paxload-bench");
  const std::string tree = work.Sub("tree", true);
  std::printf("%s: making the tree...\n", name);
  std::fflush(stdout);
  if (!make(tree)) {
    std::fprintf(stderr, "%s: cannot make the tree\n", name);
    return false;
  }

  nimbora_test::VServerProcess server;
  std::string dataDir;
  if (const char* dataRoot = std::getenv("PAXLOAD_BENCH_DATA_DIR")) {
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/paxload-bench-XXXXXX", dataRoot);
    if (mkdtemp(pattern) == nullptr) return false;
    dataDir = pattern;
    server.SetDataDir(dataDir);
  }
  // The server's database goes with the run, wherever it was kept.
  struct DataDirRemover {
    const std::string& dir;
    ~DataDirRemover() {
      if (!dir.empty()) nimbora_test::RemoveTree(dir);
    }
  } removeDataDir{dataDir};
  std::string error;
  if (!server.AddAccount("bench", "bench-password") || !server.Start(&error)) {
    std::fprintf(stderr, "%s: cannot start the server: %s\n", name, error.c_str());
    return false;
  }

  Settle(tree, work.path());
  const std::string copy = work.Sub("reference-copy");
  auto start = Clock::now();
  const int referenceCode = Shell("find '" + tree + "' -type f -print0 | xargs -0 sha1sum > /dev/null && cp -r '" +
                                      tree + "' '" + copy + "'",
                                  work.path());
  const double reference = Seconds(start);
  nimbora_test::RemoveTree(copy);

  Settle(tree, work.path());
  const double cpuBefore = ChildrenCpuSeconds();
  start = Clock::now();
  const int paxloadCode = nimbora_test::RunProgram(
      PAXLOAD_PATH,
      {"/i", tree, "/r", "0,0", "/f", server.finish_dir(), "/p", std::to_string(server.port()), "/u", "bench", "/c",
       "bench-password"},
      {}, "", work.Sub("paxload.out"), work.Sub("paxload.err"), kTimeoutMs);
  const double paxload = Seconds(start);
  const double paxloadCpu = ChildrenCpuSeconds() - cpuBefore;

  if (referenceCode != 0 || paxloadCode != 0) {
    std::fprintf(stderr, "%s: reference exit %d, paxload exit %d\n%s", name, referenceCode, paxloadCode,
                 nimbora_test::ReadFileBytes(work.Sub("paxload.err")).c_str());
    return false;
  }
  const double ratio = paxload / reference;
  std::printf("%s: sha1sum+cp %.3f s, paxload %.3f s, ratio %.2f (goal at most %.1f: %s)\n", name, reference,
              paxload, ratio, goal, ratio <= goal ? "met" : "missed");
  // The rest of paxload's time is spent waiting for the server's replies.
  std::printf("%s: paxload's own CPU time %.3f s\n", name, paxloadCpu);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "both";
  bool ok = true;
  if (which == "large" || which == "both") ok &= RunScenario("large files (4 x 256 MiB)", MakeLargeTree, 1.2);
  if (which == "small" || which == "both") ok &= RunScenario("small files (10,000)", MakeSmallTree, 2.0);
  return ok ? 0 : 1;
}
