// The file digests on a sparse file just over 4 GiB (no disk space used),
// checked against sha1sum run on the same file in the same run: shows that
// sizes and counts are 64-bit, and compares the throughput.
//
// Usage: sha1_large_file_bench [directory]   (default /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mybase/sha1.h"
#include "mybase/xstrop.h"
#include "platform/file.h"
#include "platform/textcodec.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Goes through a shell and reads only the first output line. An empty result means that the
// command could not be run or printed nothing, and main counts that as a disagreement.
std::string Sha1SumOf(const std::string& path) {
  const std::string command = "sha1sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  // The line holds the 40 hex digits followed by the file name, so only the digits are kept.
  return got ? std::string(line, strnlen(line, 40)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string path = dir + "/nimbora-sha1-large-XXXXXX";
  // mkstemp replaces the X's in place, so from here on path names the file actually created.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 2;
  }
  // 4 GiB + 4099 bytes: data at the start, in the middle and across the 4 GiB
  // line, holes elsewhere.
  const int64_t size = (int64_t{4} << 30) + 4099;
  const char marks[] = "start/middle/end";
  // The pieces are "start/", "middle/" and "end". The last begins one byte below 4 GiB, so "e"
  // lies under the line and "nd" above it. ftruncate then extends the file from 4 GiB + 2 to its
  // full size with a hole.
  bool written = pwrite(fd, marks, 6, 0) == 6 && pwrite(fd, marks + 6, 7, int64_t{2} << 30) == 7 &&
                 pwrite(fd, marks + 13, 3, (int64_t{4} << 30) - 1) == 3 &&
                 ftruncate(fd, size) == 0;
  close(fd);
  if (!written) {
    std::perror("writing the sparse file");
    unlink(path.c_str());
    return 2;
  }
  const std::wstring wide = Utf8ToWideString(path.c_str());
  const double mb = static_cast<double>(size) / 1e6;

  auto start = Clock::now();
  // This time includes starting the shell and sha1sum.
  const std::string reference = Sha1SumOf(path);
  const double sha1sumSeconds = SecondsSince(start);

  uint8_t digest[kSha1DigestSize];
  char hex[2 * kSha1DigestSize + 1];
  start = Clock::now();
  // Opening and closing are timed too, as HashFile is given only a name.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  const int code = HashOpenFile(file, digest);
  CloseHandle(file);
  const double openFileSeconds = SecondsSince(start);
  const std::string byHandle = code == 0 ? BytesToHex(hex, digest, kSha1DigestSize, "%02x") : "";

  char upper[2 * kSha1DigestSize + 1] = {};
  start = Clock::now();
  const bool ok = HashFile(wide.c_str(), digest, upper);
  const double hashFileSeconds = SecondsSince(start);
  std::string byName = ok ? upper : "";
  // sha1sum prints lowercase digits, so the case must match before comparing. The unsigned char
  // cast keeps negative values away from tolower.
  for (char& c : byName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unlink(path.c_str());

  std::printf("file of %lld bytes\n", static_cast<long long>(size));
  std::printf("%-14s %s %8.1f MB/s\n", "sha1sum", reference.c_str(), mb / sha1sumSeconds);
  std::printf("%-14s %s %8.1f MB/s (code %d)\n", "HashOpenFile", byHandle.c_str(),
              mb / openFileSeconds, code);
  std::printf("%-14s %s %8.1f MB/s\n", "HashFile", byName.c_str(), mb / hashFileSeconds);
  // All read the same bytes, so time ratios are throughput ratios: 10 s against 8 s gives 1.25,
  // ours being faster.
  std::printf("ratio to sha1sum: HashOpenFile %.3f, HashFile %.3f\n",
              sha1sumSeconds / openFileSeconds, sha1sumSeconds / hashFileSeconds);
  // Without the empty check, three failed runs would compare equal and pass as agreement.
  const bool same = !reference.empty() && byHandle == reference && byName == reference;
  std::printf("digests %s\n", same ? "agree" : "DIFFER");
  return same ? 0 : 1;
}
