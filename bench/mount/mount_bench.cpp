// Throughput and listing cost of the mounted drive, against a passthrough FUSE
// mount of a local directory measured in the same run:
//   - sequential write of a large file (close included: the drive hashes and
//     registers the file then), sequential read of it with cold caches (page
//     cache dropped, when allowed) and warm (local copies cached), and `cp` of
//     it inside the mount (the drive copies by content, moving no byte), with
//     the source's pages cached and evicted;
//   - the random-operation exerciser: operations per second on each side, and a
//     longer run in lockstep against a local directory (every read agrees);
//   - 1,000 /bin/echo children appending to one redirected file: time on each
//     side, and the bytes the drive added to the finish directory beside the
//     file's final size (closes in a burst coalesce into few versions);
//   - `cp -r` of 1,000 small files (the drive puts each content and its name
//     on the disk before registering it);
//   - `ls -l` of a directory of many files on a freshly started drive, with
//     the number of drive operations it took (one listing, and no request per
//     file, is the goal).
// Real programs on 127.0.0.1 only: NimboraVSService, nimbora and the
// passthrough reference.
// Usage: mount_bench [--size-mib N] [--files N] [--threads N] [--operations N]
// (--threads: worker threads of the drive and of the reference alike; 1, the
// drive's default, unless given)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount/drive_mount.h"
#include "tests/mount/random_operations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vserver_process.h"

using nimbora_test::DriveMount;
using nimbora_test::TempDir;
using nimbora_test::VServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr long kFuseMagic = 0x65735546;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WaitForMount(const std::string& dir) {
  for (int i = 0; i < 2000; ++i) {
    struct statfs st{};
    if (::statfs(dir.c_str(), &st) == 0 && st.f_type == kFuseMagic) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Seconds to write size_mib MiB of block to path, close included; < 0 on failure.
double TimedWrite(const std::string& path, const std::string& block, size_t sizeMib) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  for (size_t i = 0; i < sizeMib; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return -1;
    }
  }
  if (::close(fd) != 0) return -1;
  return Seconds(start);
}

// Seconds to read path from start to end; < 0 on failure or a short file.
double TimedRead(const std::string& path, size_t expectedBytes) {
  std::vector<char> buffer(kBlock);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  size_t total = 0;
  ssize_t got;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(got);
  ::close(fd);
  if (got < 0 || total != expectedBytes) return -1;
  return Seconds(start);
}

bool DropCaches() {
  ::sync();
  FILE* control = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (control == nullptr) return false;
  bool ok = std::fputs("3\n", control) >= 0;
  return std::fclose(control) == 0 && ok;
}

bool MakeFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/file" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::close(fd) != 0) return false;
  }
  return true;
}

// `ls -l dir`: seconds taken, and the number of lines it printed.
double TimedListing(const std::string& dir, int* lines) {
  std::string out;
  auto start = Clock::now();
  int code = nimbora_test::RunShell("ls -l \"$D\"", {"D=" + dir}, &out);
  double seconds = Seconds(start);
  *lines = 0;
  for (char c : out) *lines += c == '\n';
  return code == 0 ? seconds : -1;
}

std::map<std::string, unsigned long long> ReadCallCounts(const std::string& path) {
  std::map<std::string, unsigned long long> counts;
  std::istringstream in(nimbora_test::ReadFileBytes(path));
  std::string name;
  unsigned long long count;
  while (in >> name >> count) counts[name] = count;
  return counts;
}

double Mib(size_t sizeMib, double seconds) { return seconds > 0 ? sizeMib / seconds : 0; }

// Bytes of every regular file below dir.
unsigned long long BytesUnder(const std::string& dir) {
  std::string out;
  nimbora_test::RunShell("find \"$D\" -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'", {"D=" + dir},
                         &out);
  return std::strtoull(out.c_str(), nullptr, 10);
}

// Seconds for the exerciser to run count operations in dir (seeds 1 to 3).
double TimedExerciser(const std::string& dir, int count) {
  auto start = Clock::now();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::string sub = dir + "/ops" + std::to_string(seed);
    ::mkdir(sub.c_str(), 0755);
    nimbora_test::RandomOperations({sub}, seed).Run(count / 3);
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMib = 1024;
  int files = 10000;
  int threads = 1;  // the drive's default, and the reference runs as many
  int operations = 6000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--operations") == 0) operations = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size-mib") == 0) sizeMib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  TempDir work("nimbora-mount-bench");
  VServerProcess server;
  std::string password = "bench-" + std::to_string(std::random_device{}());
  std::string error;
  if (!server.AddAccount("bench", password) || !server.Start(&error)) {
    std::fprintf(stderr, "cannot start the version server: %s\n%s", error.c_str(), server.Log().c_str());
    return 1;
  }
  auto drive = std::make_unique<DriveMount>(server, "bench", password, work.Sub("mnt"), work.Sub("drive"), threads);
  if (!drive->Start(&error)) {
    std::fprintf(stderr, "cannot mount the drive: %s\n", error.c_str());
    return 1;
  }
  std::string backing = work.Sub("backing", true);
  std::string passMount = work.Sub("passthrough", true);
  pid_t passthrough = nimbora_test::SpawnProgram(MOUNT_PASSTHROUGH_PATH, {backing, passMount, std::to_string(threads)}, {},
                                                 work.Sub("passthrough.out"), work.Sub("passthrough.err"));
  if (passthrough <= 0 || !WaitForMount(passMount)) {
    std::fprintf(stderr, "cannot mount the passthrough reference\n");
    return 1;
  }
  auto stopPassthrough = [&] {
    nimbora_test::RunShell("fusermount3 -u \"$D\"", {"D=" + passMount});
    nimbora_test::WaitForExit(passthrough, 30000);
  };

  auto start = Clock::now();
  std::string block(kBlock, '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t value = random();
    std::memcpy(&block[i], &value, 8);
  }
  std::string nimboraFile = drive->At("sync/big.bin");
  std::string passFile = passMount + "/big.bin";
  size_t bytes = sizeMib * kBlock;

  // The machine may be shared: every measurement is repeated, the two sides
  // interleaved, and the best round of each side is compared.
  constexpr int kRounds = 3;
  std::printf("sequential transfer of %zu MiB, MiB/s, %d rounds each, interleaved\n", sizeMib, kRounds);
  std::printf("%-18s %-6s %12s %12s\n", "", "round", "passthrough", "nimbora");
  bool dropped = true;
  auto measure = [&](const char* label, auto&& passRun, auto&& driveRun) {
    double bestPass = 0;
    double bestDrive = 0;
    for (int round = 1; round <= kRounds; ++round) {
      double pass = Mib(sizeMib, passRun());
      double drv = Mib(sizeMib, driveRun());
      bestPass = std::max(bestPass, pass);
      bestDrive = std::max(bestDrive, drv);
      std::printf("%-18s %-6d %12.1f %12.1f\n", label, round, pass, drv);
    }
    std::printf("%-18s %-6s %12.1f %12.1f   ratio %.2f\n", label, "best", bestPass, bestDrive,
                bestPass > 0 ? bestDrive / bestPass : 0);
  };
  measure("write+close", [&] { return TimedWrite(passFile, block, sizeMib); },
          [&] { return TimedWrite(nimboraFile, block, sizeMib); });
  measure("read, cold cache",
          [&] {
            dropped &= DropCaches();
            return TimedRead(passFile, bytes);
          },
          [&] {
            dropped &= DropCaches();
            return TimedRead(nimboraFile, bytes);
          });
  if (!dropped) std::printf("  (the page cache could not be dropped: not root?)\n");
  measure("read, warm cache", [&] { return TimedRead(passFile, bytes); },
          [&] { return TimedRead(nimboraFile, bytes); });
  // cp of the whole file inside each mount: the drive registers the stored
  // content under the new name (copy_file_range), the passthrough copies.
  // Each round starts with no dirty pages (sync): a copy left in the page
  // cache by the round before would otherwise be written back under the
  // next round's commits, which wait for the disk. Two cases: the source's
  // pages still cached from the reads before (the drive lets the kernel keep
  // them while the stored version is the one they hold; the passthrough's
  // are dropped at every open), and evicted first (posix_fadvise), which
  // leaves the copy itself.
  auto evict = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  auto timedCp = [&](const std::string& from, bool evicted) {
    ::sync();
    if (evicted) evict(from);
    auto started = Clock::now();
    int status = nimbora_test::RunShell("cp \"$F\" \"$F.copy\"", {"F=" + from});
    double seconds = Seconds(started);
    bool same = status == 0 && nimbora_test::ReadFileBytes(from + ".copy") == nimbora_test::ReadFileBytes(from);
    ::unlink((from + ".copy").c_str());
    return same ? seconds : -1.0;
  };
  for (bool evicted : {false, true}) {
    const char* label = evicted ? "cp, not cached" : "cp, cached";
    double passCp = 1e9;
    double driveCp = 1e9;
    bool copied = true;
    for (int round = 1; round <= kRounds; ++round) {
      double pass = timedCp(passFile, evicted);
      double drv = timedCp(nimboraFile, evicted);
      copied &= pass >= 0 && drv >= 0;
      passCp = std::min(passCp, pass);
      driveCp = std::min(driveCp, drv);
      std::printf("%-18s %-6d %11.3fs %11.3fs\n", label, round, pass, drv);
    }
    std::printf("%-18s %-6s %11.3fs %11.3fs%s\n", label, "best", passCp, driveCp,
                copied ? "" : "   (a copy differed or failed)");
  }
  ::unlink(passFile.c_str());
  ::unlink(nimboraFile.c_str());

  std::printf("\nrandom-operation exerciser, %d operations\n", operations);
  double passOps = TimedExerciser(passMount, operations);
  double driveOps = TimedExerciser(drive->At("sync"), operations);
  std::printf("  passthrough %.0f ops/s, nimbora %.0f ops/s, ratio %.2f\n", operations / passOps,
              operations / driveOps, passOps / driveOps);
  std::string localOps = work.Sub("local-ops", true);
  std::string driveCheck = drive->At("sync/check");
  ::mkdir(driveCheck.c_str(), 0755);
  std::string mismatch = nimbora_test::RandomOperations({localOps, driveCheck}, 7).Run(operations * 2);
  std::printf("  %d operations in lockstep with a local directory: %s\n", operations * 2,
              mismatch.empty() ? "every result and read agreed" : mismatch.c_str());

  unsigned long long finishBefore = BytesUnder(server.finish_dir());
  const std::string echoes = "for i in $(seq 1000); do /bin/echo \"line $i of the log\"; done > \"$F\"";
  start = Clock::now();
  nimbora_test::RunShell(echoes, {"F=" + passMount + "/log.txt"});
  double passEchoes = Seconds(start);
  start = Clock::now();
  nimbora_test::RunShell(echoes, {"F=" + drive->At("sync/log.txt")});
  double driveEchoes = Seconds(start);
  struct stat logInfo{};
  ::stat(drive->At("sync/log.txt").c_str(), &logInfo);
  unsigned long long finishAfter = BytesUnder(server.finish_dir());
  std::printf("\n1,000 /bin/echo children into one redirected file: passthrough %.2f s, nimbora %.2f s\n",
              passEchoes, driveEchoes);
  std::printf("  finish directory grew by %llu bytes for a file of %lld bytes\n", finishAfter - finishBefore,
              static_cast<long long>(logInfo.st_size));

  std::string passDir = passMount + "/many";
  std::string driveDir = drive->At("sync/many");
  ::mkdir(passDir.c_str(), 0755);
  ::mkdir(driveDir.c_str(), 0755);
  start = Clock::now();
  if (!MakeFiles(passDir, files)) std::fprintf(stderr, "creating files on the passthrough mount failed\n");
  double passCreate = Seconds(start);
  start = Clock::now();
  if (!MakeFiles(driveDir, files)) std::fprintf(stderr, "creating files on the drive failed\n");
  double driveCreate = Seconds(start);
  std::printf("\n%d empty files created: passthrough %.2f s, nimbora %.2f s\n", files, passCreate, driveCreate);

  // Small files of their own bytes copied in with cp -r: on the drive each
  // one's content and its name reach the disk before its registration; the
  // passthrough leaves them in the page cache.
  const std::string smallTree = work.Sub("small-tree");
  nimbora_test::RunShell("for d in $(seq 1 10); do mkdir -p \"$S/d$d\"; for f in $(seq 1 100); do "
                         "head -c $(( (d * 100 + f) * 37 % 20000 + 1 )) /dev/urandom > \"$S/d$d/f$f\"; done; done",
                         {"S=" + smallTree});
  const std::string copySmall = "cp -r \"$S\" \"$D\"";
  ::sync();
  start = Clock::now();
  nimbora_test::RunShell(copySmall, {"S=" + smallTree, "D=" + passMount + "/small"});
  double passSmall = Seconds(start);
  ::sync();
  start = Clock::now();
  nimbora_test::RunShell(copySmall, {"S=" + smallTree, "D=" + drive->At("sync/small")});
  double driveSmall = Seconds(start);
  std::printf("1,000 small files (1 B to 20 KB) copied in with cp -r: passthrough %.2f s, nimbora %.2f s\n",
              passSmall, driveSmall);

  // A fresh drive process: nothing cached, every answer comes from the server.
  drive->Stop();
  std::string stats = work.Sub("calls.txt");
  drive->AddEnv("NIMBORA_MOUNT_STATS=" + stats);
  if (!drive->Start(&error)) {
    std::fprintf(stderr, "cannot mount the drive again: %s\n", error.c_str());
    stopPassthrough();
    return 1;
  }
  int passLines = 0;
  int driveLines = 0;
  double passList = TimedListing(passDir, &passLines);
  double driveList = TimedListing(driveDir, &driveLines);
  drive->Stop();
  auto calls = ReadCallCounts(stats);
  std::printf("ls -l of %d files: passthrough %.3f s (%d lines), nimbora %.3f s (%d lines)\n", files, passList,
              passLines, driveList, driveLines);
  std::printf("drive operations for it: FindFiles %llu, GetFileInformation %llu, CreateFile %llu, "
              "OpenDirectory %llu\n",
              calls["FindFiles"], calls["GetFileInformation"], calls["CreateFile"], calls["OpenDirectory"]);
  stopPassthrough();
  return 0;
}
