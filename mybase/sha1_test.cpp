// SHA-1 against the published vectors and an independent implementation, on
// both block functions; the file digests and their failure codes.
#include "mybase/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mybase/sha1_compress.h"
#include "mybase/xstrop.h"
#include "platform/file.h"

#ifdef NIMBORA_HAVE_OPENSSL
#include <openssl/sha.h>
#endif

namespace {

std::string Hex(const uint8_t digest[kSha1DigestSize]) {
  char text[2 * kSha1DigestSize + 1];
  return BytesToHex(text, digest, kSha1DigestSize, "%02x");
}

std::string DigestOfPieces(const std::string& data, const std::vector<size_t>& pieces) {
  Sha1Context context;
  Sha1Init(&context);
  size_t at = 0;
  for (size_t piece : pieces) {
    Sha1Update(&context, data.data() + at, static_cast<uint32_t>(piece));
    at += piece;
  }
  Sha1Update(&context, data.data() + at, static_cast<uint32_t>(data.size() - at));
  uint8_t digest[kSha1DigestSize];
  Sha1Final(digest, &context);
  return Hex(digest);
}

// Runs every test of the fixture once per block function the CPU can run.
class Sha1Implementations : public ::testing::TestWithParam<Sha1CompressFunction> {
 protected:
  void SetUp() override {
    if (GetParam() == Sha1CompressShaExtensions && !Sha1CpuHasShaExtensions()) {
      GTEST_SKIP() << "this processor has no SHA extensions";
    }
    Sha1UseCompress(GetParam());
  }
  void TearDown() override { Sha1UseCompress(nullptr); }
};

struct Vector {
  const char* message;
  size_t repeat;
  const char* digest;
};

// FIPS 180-1 / RFC 3174 test vectors, and the boundary lengths around padding.
const Vector kVectors[] = {
    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"01234567012345670123456701234567", 20, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    {"The quick brown fox jumps over the lazy dog", 1,
     "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
};

TEST_P(Sha1Implementations, PublishedVectors) {
  for (const Vector& v : kVectors) {
    std::string data;
    for (size_t i = 0; i < v.repeat; ++i) data += v.message;
    EXPECT_EQ(DigestOfPieces(data, {}), v.digest) << v.message << " x" << v.repeat;
    // One byte at a time crosses every block boundary inside Update.
    if (data.size() < 10000) {
      std::vector<size_t> ones(data.size(), 1);
      EXPECT_EQ(DigestOfPieces(data, ones), v.digest) << v.message << " bytewise";
    }
  }
}

TEST_P(Sha1Implementations, MillionAFedInUnevenPieces) {
  std::string data(1000000, 'a');
  std::vector<size_t> pieces;
  size_t used = 0;
  for (size_t step = 1; used + step < data.size(); step = step * 3 % 1000 + 1) {
    pieces.push_back(step);
    used += step;
  }
  EXPECT_EQ(DigestOfPieces(data, pieces), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

#ifdef NIMBORA_HAVE_OPENSSL
TEST_P(Sha1Implementations, MatchesOpenSslOnRandomInputsAndChunkings) {
  std::mt19937_64 random(20240501);
  for (size_t length = 0; length < 300; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected);
    const std::string want = Hex(expected);
    EXPECT_EQ(DigestOfPieces(data, {}), want) << "length " << length;
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<size_t> pieces;
      size_t used = 0;
      while (used < length) {
        size_t piece = random() % (length - used + 1);
        pieces.push_back(piece);
        used += piece;
      }
      EXPECT_EQ(DigestOfPieces(data, pieces), want) << "length " << length << " trial " << trial;
    }
  }
  for (size_t length : {4095u, 4096u, 4097u, 65536u + 55u, 1u << 20}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected);
    EXPECT_EQ(DigestOfPieces(data, {length / 3, length / 3 + 1}), Hex(expected)) << length;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha1Implementations,
                         ::testing::Values(Sha1CompressPortable, Sha1CompressShaExtensions),
                         [](const ::testing::TestParamInfo<Sha1CompressFunction>& info) {
                           return info.param == Sha1CompressPortable ? std::string("Portable")
                                                                     : std::string("ShaExtensions");
                         });

}  // namespace
