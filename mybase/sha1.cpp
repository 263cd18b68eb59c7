/*
 * Computes SHA-1 over data that arrives in pieces, and builds the buffer and file digests on that.
 * A context goes through Sha1Init, any number of Sha1Update calls and one Sha1Final, which wipes
 * it, so it needs Sha1Init again before reuse. Partial blocks wait in the context while whole
 * blocks go straight to the block function. That function is a process-wide atomic pointer, read
 * once per update or final call. The file functions compare the bytes read with the size taken
 * beforehand and give no digest when they differ.
 */
#include "mybase/sha1.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "mybase/assert_arg.h"
#include "mybase/sha1_compress.h"
#include "platform/file.h"
#include "platform/textcodec.h"

namespace {

constexpr size_t kFileBufferSize = 8192;

// The processor is asked once; cpuid is slow, above all in a virtual machine.
Sha1CompressFunction ChooseCompress() {
  static const Sha1CompressFunction chosen =
      Sha1CpuHasShaExtensions() ? Sha1CompressShaExtensions : Sha1CompressPortable;
  return chosen;
}

// A local static is initialized on first use, safely across threads, so hashing also works from
// the initializers of other static objects.
std::atomic<Sha1CompressFunction>& ActiveCompress() {
  static std::atomic<Sha1CompressFunction> active{ChooseCompress()};
  return active;
}

uint64_t BitCount(const Sha1Context* context) {
  return (uint64_t{context->countHigh} << 32) | context->countLow;
}

size_t BufferedBytes(const Sha1Context* context) {
  // The count is in bits, so it is shifted down to bytes and taken modulo 64. After 100 bytes it
  // is 800, and 100 & 63 gives 36 buffered bytes.
  return static_cast<size_t>((context->countLow >> 3) & 63);
}

}  // namespace

Sha1CompressFunction Sha1ActiveCompress() { return ActiveCompress().load(std::memory_order_relaxed); }

void Sha1UseCompress(Sha1CompressFunction compress) {
  // Relaxed order is enough here, because the pointer is the only thing published and no other
  // data depends on it.
  ActiveCompress().store(compress != nullptr ? compress : ChooseCompress(),
                         std::memory_order_relaxed);
}

void Sha1Compress(uint32_t state[5], const uint8_t* blocks, size_t count) {
  Sha1ActiveCompress()(state, blocks, count);
}

void Sha1Init(Sha1Context* context) {
  MYBASE_REQUIRE_ARG(context);
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->countLow = 0;
  context->countHigh = 0;
  std::memset(context->block, 0, sizeof context->block);
}

void Sha1Update(Sha1Context* context, const void* data, uint32_t length) {
  MYBASE_REQUIRE_ARG(context);
  // Comes before the check of data, so a null pointer is accepted together with length 0.
  if (length == 0) return;
  MYBASE_REQUIRE_ARG(data);
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t buffered = BufferedBytes(context);
  // Widened before the shift, since a length of 2^29 bytes or more would overflow 32 bits once
  // counted in bits. The buffered count above had to be taken before the new total is stored.
  uint64_t bits = BitCount(context) + (uint64_t{length} << 3);
  context->countLow = static_cast<uint32_t>(bits);
  context->countHigh = static_cast<uint32_t>(bits >> 32);

  Sha1CompressFunction compress = Sha1ActiveCompress();
  size_t remaining = length;
  if (buffered > 0) {
    size_t take = 64 - buffered;
    if (take > remaining) take = remaining;
    std::memcpy(context->block + buffered, bytes, take);
    buffered += take;
    bytes += take;
    remaining -= take;
    // The block is still not full, so all input has been used up and is waiting in the context.
    if (buffered < 64) return;
    compress(context->state, context->block, 1);
  }
  if (remaining >= 64) {
    // Whole blocks are hashed from the caller's memory without a copy. With 200 bytes remaining,
    // three blocks (192 bytes) go in here and 8 bytes are kept for later.
    compress(context->state, bytes, remaining / 64);
    bytes += remaining & ~size_t{63};
    remaining &= 63;
  }
  if (remaining > 0) std::memcpy(context->block, bytes, remaining);
}

void Sha1Final(uint8_t digest[kSha1DigestSize], Sha1Context* context) {
  MYBASE_REQUIRE_ARG(digest);
  MYBASE_REQUIRE_ARG(context);
  const uint64_t bits = BitCount(context);
  size_t buffered = BufferedBytes(context);
  Sha1CompressFunction compress = Sha1ActiveCompress();
  // Sha1Update leaves at most 63 bytes buffered, so there is room for the marker byte.
  context->block[buffered++] = 0x80;
  // The last 8 bytes of the final block hold the bit count. A tail of 55 bytes fills 56 with the
  // marker and still fits, while one of 56 makes 57 and needs an extra block.
  if (buffered > 56) {
    std::memset(context->block + buffered, 0, 64 - buffered);
    compress(context->state, context->block, 1);
    buffered = 0;
  }
  std::memset(context->block + buffered, 0, 56 - buffered);
  // The count is stored most significant byte first, as the block function reads its words.
  for (int i = 0; i < 8; ++i) context->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress(context->state, context->block, 1);
  for (int i = 0; i < kSha1DigestSize; ++i) {
    // Takes the state words from the top byte down, whatever the byte order of the host. Byte 5 is
    // word 1 shifted right by 16.
    digest[i] = static_cast<uint8_t>(context->state[i / 4] >> (24 - 8 * (i % 4)));
  }
  // Volatile stores, so that the wipe of a context about to die is not dropped.
  auto* wipe = reinterpret_cast<volatile unsigned char*>(context);
  for (size_t i = 0; i < sizeof *context; ++i) wipe[i] = 0;
}

void HashBuffer(const void* data, int32_t length, uint8_t digest[kSha1DigestSize]) {
  MYBASE_REQUIRE_ARG(data);
  MYBASE_REQUIRE_ARG(digest);
  Sha1Context context;
  Sha1Init(&context);
  // A zero or negative length adds nothing, and the result is the digest of the empty message.
  if (length > 0) Sha1Update(&context, data, static_cast<uint32_t>(length));
  Sha1Final(digest, &context);
}

int HashOpenFile(HANDLE file, uint8_t digest[kSha1DigestSize]) {
  MYBASE_REQUIRE_ARG(digest);
  if (!IsUsableHandle(file)) return 1;
  int64_t size = 0;
  if (!GetFileSizeEx(file, &size)) return 3;
  Sha1Context context;
  Sha1Init(&context);
  uint8_t buffer[kFileBufferSize];
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got)) {
      std::memset(&context, 0, sizeof context);
      return 2;
    }
    if (got == 0) break;
    Sha1Update(&context, buffer, got);
    total += got;
  }
  // The size covers the whole file, while reading starts at the current position. A handle that is
  // not at the start therefore ends here too, as does a file that grew or shrank.
  if (total != static_cast<uint64_t>(size)) {
    std::memset(&context, 0, sizeof context);
    return 3;
  }
  Sha1Final(digest, &context);
  return 0;
}

bool HashFile(const wchar_t* tszFilename, uint8_t RetDigest[kSha1DigestSize], char* hexText) {
  MYBASE_REQUIRE_ARG(tszFilename);
  MYBASE_REQUIRE_ARG(RetDigest);
  const std::string path = WideToUtf8String(tszFilename);
  FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return false;
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || S_ISDIR(info.st_mode)) {
    // A directory opens for reading here, but it has no bytes to hash.
    std::fclose(stream);
    return false;
  }
  // The size is taken by seeking to the end, and the stream must be back at the start before the
  // first read.
  if (fseeko(stream, 0, SEEK_END) != 0) {
    std::fclose(stream);
    return false;
  }
  const off_t size = ftello(stream);
  if (size < 0 || fseeko(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return false;
  }
  Sha1Context context;
  Sha1Init(&context);
  uint8_t buffer[kFileBufferSize];
  uint64_t total = 0;
  for (;;) {
    size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    if (got == 0) break;
    Sha1Update(&context, buffer, static_cast<uint32_t>(got));
    total += got;
  }
  // fread returns 0 both at the end and on an error. Only ferror tells them apart, and it has to
  // be asked before the stream is closed.
  const bool readFailed = std::ferror(stream) != 0;
  std::fclose(stream);
  if (readFailed || total != static_cast<uint64_t>(size)) {
    std::memset(&context, 0, sizeof context);
    return false;
  }
  Sha1Final(RetDigest, &context);
  if (hexText != nullptr) {
    // Clears all 41 bytes, which also sets the terminator. Failures return earlier, so the
    // caller's text stays untouched by them.
    std::memset(hexText, 0, 2 * kSha1DigestSize + 1);
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < kSha1DigestSize; ++i) {
      hexText[2 * i] = kDigits[RetDigest[i] >> 4];
      hexText[2 * i + 1] = kDigits[RetDigest[i] & 15];
    }
  }
  return true;
}
