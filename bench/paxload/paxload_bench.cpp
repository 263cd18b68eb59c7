// Uploading a tree with paxload against doing the same work with the standard
// tools: hashing every file with sha1sum and copying the tree with cp -r. Both
// run on the same tree in the same run, with the tree in the page cache and
// dirty pages written back before each timed step. Two trees: a few large
// files (1 GiB in all) and 10,000 small files; each tree is then uploaded a
// second time with /k quick, which registers nothing.
//
// A third scenario measures memory: the peak resident set of paxload on one
// directory of 20,000 and of 200,000 empty files, beside the peak of find and
// cp -r on the same directory, measured in the same run.
//
// Usage: paxload_bench [large|small|both|wide]   (default both)
//        paxload_bench small N   runs the small-file scenario N times
// PAXLOAD_BENCH_DATA_DIR, when set, names a directory under which the server
// keeps its database (for example on tmpfs, to tell the client's share of
// the time from the cost of the server's durable commits).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// CPU seconds (user and system) a running process has used so far, from
// /proc; 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char text[4096] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const char* after = std::strrchr(text, ')');  // the command name may hold spaces
  if (n == 0 || after == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state, then 10 numbers, then utime and stime.
  if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  const double serverCpuBefore = ProcessCpuSeconds(server.pid());
  start = Clock::now();
  const int paxloadCode = nimbora_test::RunProgram(
      PAXLOAD_PATH,
      {"/i", tree, "/r", "0,0", "/f", server.finish_dir(), "/p", std::to_string(server.port()), "/u", "bench", "/c",
       "bench-password"},
      {}, "", work.Sub("paxload.out"), work.Sub("paxload.err"), kTimeoutMs);
  const double paxload = Seconds(start);
  const double paxloadCpu = ChildrenCpuSeconds() - cpuBefore;
  const double serverCpu = ProcessCpuSeconds(server.pid()) - serverCpuBefore;

  if (referenceCode != 0 || paxloadCode != 0) {
    std::fprintf(stderr, "%s: reference exit %d, paxload exit %d\n%s", name, referenceCode, paxloadCode,
                 nimbora_test::ReadFileBytes(work.Sub("paxload.err")).c_str());
    return false;
  }
  const double ratio = paxload / reference;
  std::printf("%s: sha1sum+cp %.3f s, paxload %.3f s, ratio %.2f (goal at most %.1f: %s)\n", name, reference,
              paxload, ratio, goal, ratio <= goal ? "met" : "missed");
  // paxload's threads hash and copy in parallel; the walk waits for the
  // server's replies, whose work shows as the server's CPU time.
  std::printf("%s: paxload's own CPU time %.3f s, the server's CPU time meanwhile %.3f s\n", name, paxloadCpu,
              serverCpu);

  // The same tree again with /k quick: nothing changed, nothing registered.
  Settle(tree, work.path());
  start = Clock::now();
  const int againCode = nimbora_test::RunProgram(
      PAXLOAD_PATH,
      {"/i", tree, "/r", "0,0", "/f", server.finish_dir(), "/p", std::to_string(server.port()), "/u", "bench", "/c",
       "bench-password", "/k", "quick"},
      {}, "", work.Sub("again.out"), work.Sub("again.err"), kTimeoutMs);
  const double again = Seconds(start);
  std::printf("%s: second run with /k quick %.3f s (exit %d), %.1f%% of the first (goal under 10%%: %s)\n", name,
              again, againCode, 100 * again / paxload, againCode == 0 && again < paxload / 10 ? "met" : "missed");
  std::fflush(stdout);
  return true;
}

// Runs a program to its end with its output discarded; its exit code and
// its peak resident set in KiB, or -1 when it could not run.
int RunForPeak(const std::vector<std::string>& argv, long* peakKib) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  *peakKib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One directory of `count` empty files: paxload's peak resident set beside
// find's and cp -r's on the same directory.
bool RunWide(size_t count) {
  nimbora_test::TempDir work("paxload-bench-wide");
  const std::string tree = work.Sub("tree", true);
  const std::string wide = tree + "/wide";
  if (!nimbora_test::MakeDirs(wide)) return false;
  for (size_t i = 0; i < count; ++i) {
    const std::string path = wide + "/empty-file-with-a-longish-name-" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fclose(f) != 0) return false;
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
  struct DataDirRemover {
    const std::string& dir;
    ~DataDirRemover() {
      if (!dir.empty()) nimbora_test::RemoveTree(dir);
    }
  } removeDataDir{dataDir};
  std::string error;
  if (!server.AddAccount("bench", "bench-password") || !server.Start(&error)) {
    std::fprintf(stderr, "wide: cannot start the server: %s\n", error.c_str());
    return false;
  }
  long findKib = 0, cpKib = 0, paxloadKib = 0;
  const int findCode = RunForPeak({"/usr/bin/find", wide}, &findKib);
  const int cpCode = RunForPeak({"/bin/cp", "-r", wide, work.Sub("reference-copy")}, &cpKib);
  const auto start = Clock::now();
  const int paxloadCode =
      RunForPeak({PAXLOAD_PATH, "/i", tree, "/r", "0,0", "/f", server.finish_dir(), "/p", std::to_string(server.port()),
                  "/u", "bench", "/c", "bench-password"},
                 &paxloadKib);
  const double seconds = Seconds(start);
  if (findCode != 0 || cpCode != 0 || paxloadCode != 0) {
    std::fprintf(stderr, "wide: find exit %d, cp exit %d, paxload exit %d\n", findCode, cpCode, paxloadCode);
    return false;
  }
  std::printf("one directory of %zu empty files: peak RSS paxload %ld KiB (%.1f s), find %ld KiB, cp -r %ld KiB\n",
              count, paxloadKib, seconds, findKib, cpKib);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "both";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  bool ok = true;
  if (which == "large" || which == "both") ok &= RunScenario("large files (4 x 256 MiB)", MakeLargeTree, 1.2);
  if (which == "small" || which == "both") {
    for (int i = 0; i < repeats; ++i) ok &= RunScenario("small files (10,000)", MakeSmallTree, 2.0);
  }
  if (which == "wide") {
    ok &= RunWide(20000);
    ok &= RunWide(200000);
  }
  return ok ? 0 : 1;
}
