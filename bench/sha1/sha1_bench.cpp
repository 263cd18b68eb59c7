// Throughput of our SHA-1 (the block function chosen at run time, and the
// portable one) against OpenSSL's on the same buffers, in one run. Runs are
// interleaved and the best of several rounds counts, so that a neighbour's load
// on the machine hits all contenders alike.
//
// Usage: sha1_bench [rounds]. Exit status 1 when, on a processor with the SHA
// extensions, ours stays below 0.9 of OpenSSL's throughput on large buffers.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mybase/sha1.h"
#include "mybase/sha1_compress.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Contender {
  const char* name;
  Sha1CompressFunction compress;  // ours: the block function to use; null for OpenSSL
  void (*digest)(const uint8_t* data, size_t length, uint8_t out[kSha1DigestSize]);
};

void Ours(const uint8_t* data, size_t length, uint8_t out[kSha1DigestSize]) {
  Sha1Context context;
  Sha1Init(&context);
  // The update takes 32-bit lengths: feed large buffers in pieces.
  while (length > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(length, 1u << 30));
    Sha1Update(&context, data, piece);
    data += piece;
    length -= piece;
  }
  Sha1Final(out, &context);
}

void OpenSsl(const uint8_t* data, size_t length, uint8_t out[kSha1DigestSize]) {
  unsigned int size = 0;
  EVP_Digest(data, length, out, &size, EVP_sha1(), nullptr);
}

// Seconds per byte of one timed batch.
double SecondsPerByte(const Contender& c, const std::vector<uint8_t>& buffer, size_t length,
                      size_t repeat, uint8_t out[kSha1DigestSize]) {
  if (c.compress != nullptr) Sha1UseCompress(c.compress);
  const auto start = Clock::now();
  for (size_t i = 0; i < repeat; ++i) c.digest(buffer.data(), length, out);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(length * repeat);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const Contender contenders[] = {
      {"ours", Sha1ActiveCompress(), Ours},
      {"ours-portable", Sha1CompressPortable, Ours},
      {"openssl", nullptr, OpenSsl}};
  constexpr int kContenders = 3;
  const size_t lengths[] = {64, 1024, 8192, 1 << 20, 64 << 20};
  const size_t kBytesPerBatch = 256u << 20;  // about 0.1-0.5 s per batch and contender

  std::vector<uint8_t> buffer(64u << 20);
  std::mt19937_64 random(7);
  for (auto& b : buffer) b = static_cast<uint8_t>(random());

  const bool shaExtensions = Sha1CpuHasShaExtensions();
  std::printf("SHA extensions: %s\n", shaExtensions ? "yes (ours uses them)" : "no (ours is portable)");
  std::printf("%10s %14s %14s %14s %8s\n", "buffer", "ours MB/s", "portable MB/s", "openssl MB/s",
              "ratio");
  bool belowTarget = false;
  for (size_t length : lengths) {
    const size_t repeat = std::max<size_t>(1, kBytesPerBatch / length);
    double best[kContenders];
    std::fill(best, best + kContenders, 1e9);
    uint8_t digests[kContenders][kSha1DigestSize];
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < kContenders; ++i) {
        best[i] = std::min(best[i],
                           SecondsPerByte(contenders[i], buffer, length, repeat, digests[i]));
      }
    }
    for (int i = 1; i < kContenders; ++i) {
      if (std::memcmp(digests[0], digests[i], kSha1DigestSize) != 0) {
        std::printf("digest mismatch between %s and %s at %zu bytes\n", contenders[0].name,
                    contenders[i].name, length);
        return 2;
      }
    }
    double mbps[kContenders];
    for (int i = 0; i < kContenders; ++i) mbps[i] = 1.0 / best[i] / 1e6;
    const double ratio = mbps[0] / mbps[2];
    std::printf("%10zu %14.1f %14.1f %14.1f %8.3f\n", length, mbps[0], mbps[1], mbps[2], ratio);
    if (shaExtensions && length >= 8192 && ratio < 0.9) belowTarget = true;
  }
  std::printf("target: ours >= 0.9 x openssl on buffers of 8 KiB and more: %s\n",
              !shaExtensions ? "not applicable" : belowTarget ? "MISSED" : "met");
  return belowTarget ? 1 : 0;
}
