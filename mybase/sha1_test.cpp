// SHA-1 against the published vectors and an independent implementation, on
// both block functions; the file digests and their failure codes.
#include "mybase/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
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

// Lower-case digits, to match the way the expected digests are written here.
std::string Hex(const uint8_t digest[kSha1DigestSize]) {
  char text[2 * kSha1DigestSize + 1];
  return BytesToHex(text, digest, kSha1DigestSize, "%02x");
}

// Feeds the pieces in order and the rest in one last update, which may be empty. The pieces must
// not add up to more than the data, or the size of the rest would wrap around.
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
    // Running the SHA instructions on a processor without them would kill the test program. The
    // skip returns before the function is selected, and TearDown still runs.
    if (GetParam() == Sha1CompressShaExtensions && !Sha1CpuHasShaExtensions()) {
      GTEST_SKIP() << "this processor has no SHA extensions";
    }
    Sha1UseCompress(GetParam());
  }
  // The selection holds for the whole process, so the processor's own choice is restored for the
  // tests that follow.
  void TearDown() override { Sha1UseCompress(nullptr); }
};

// The hashed text is message written repeat times in a row, which keeps the long vectors short in
// the table.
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
      // The pieces cover all the data, so the final update of DigestOfPieces gets length 0. That
      // must not change the digest.
      std::vector<size_t> ones(data.size(), 1);
      EXPECT_EQ(DigestOfPieces(data, ones), v.digest) << v.message << " bytewise";
    }
  }
}

TEST_P(Sha1Implementations, MillionAFedInUnevenPieces) {
  std::string data(1000000, 'a');
  std::vector<size_t> pieces;
  size_t used = 0;
  // The step runs 1, 4, 13, 40, 121, 364, 93 and so on, always from 1 to 1000, so pieces start and
  // end at many different offsets within a block. The loop stops before the data is used up, and
  // the remainder goes in as the last piece.
  for (size_t step = 1; used + step < data.size(); step = step * 3 % 1000 + 1) {
    pieces.push_back(step);
    used += step;
  }
  EXPECT_EQ(DigestOfPieces(data, pieces), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

#ifdef NIMBORA_HAVE_OPENSSL
TEST_P(Sha1Implementations, MatchesOpenSslOnRandomInputsAndChunkings) {
  // A fixed seed makes a failure repeatable, since the standard defines the numbers this generator
  // gives.
  std::mt19937_64 random(20240501);
  // Lengths 0 to 299 take the tail through each of its 64 possible sizes at least four times, with
  // both the one-block and the two-block padding.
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
        // The remainder is from 0 to length - used inclusive, so empty pieces occur as well, and
        // the sum cannot pass the length.
        size_t piece = random() % (length - used + 1);
        pieces.push_back(piece);
        used += piece;
      }
      EXPECT_EQ(DigestOfPieces(data, pieces), want) << "length " << length << " trial " << trial;
    }
  }
  // Sizes around a multiple of 64, a large one with a tail of 55 bytes (the longest whose padding
  // fits in the same block), and one of exactly 1 MiB.
  for (size_t length : {4095u, 4096u, 4097u, 65536u + 55u, 1u << 20}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected);
    // The three pieces of 4096 bytes are 1365, 1366 and 1365. None is a multiple of 64, so later
    // pieces start with a partly filled block.
    EXPECT_EQ(DigestOfPieces(data, {length / 3, length / 3 + 1}), Hex(expected)) << length;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha1Implementations,
                         ::testing::Values(Sha1CompressPortable, Sha1CompressShaExtensions),
                         [](const ::testing::TestParamInfo<Sha1CompressFunction>& info) {
                           // The test names are built from this text. Without it the two cases
                           // would only be numbered, and a failure would not say which block
                           // function it concerns.
                           return info.param == Sha1CompressPortable ? std::string("Portable")
                                                                     : std::string("ShaExtensions");
                         });

// ---- Buffer and file digests ---------------------------------------------------

constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

TEST(HashBuffer, EmptyTextGivesTheEmptyMessageDigest) {
  uint8_t digest[kSha1DigestSize];
  // The pointer must be valid even though no byte is read, hence the empty literal and not null.
  HashBuffer("", 0, digest);
  EXPECT_EQ(Hex(digest), kEmptyDigest);
  HashBuffer("abc", 3, digest);
  EXPECT_EQ(Hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Final, WipesTheWholeContext) {
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, "some bytes", 10);
  uint8_t digest[kSha1DigestSize];
  Sha1Final(digest, &context);
  const Sha1Context zero = {};
  // Comparing raw bytes is exact here, since the context is 20 + 4 + 4 + 64 bytes of members
  // without padding.
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

TEST(Sha1Threads, ConcurrentDigestsAgree) {
  std::string data(200000, 'q');
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // only its own element.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&data, &result] {
      for (int i = 0; i < 20; ++i) {
        uint8_t digest[kSha1DigestSize];
        HashBuffer(data.data(), static_cast<int32_t>(data.size()), digest);
        // The first round stores the digest and later rounds must match it. Once "mismatch" is
        // stored no digest can equal it, so an error in one round lasts to the end.
        if (i == 0 || result == Hex(digest)) result = Hex(digest);
        else result = "mismatch";
      }
    });
  }
  // All threads have to be finished before their results are read.
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_NE(results[0], "mismatch");
}

class FileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbora-sha1-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the path widened byte by byte, which is right only for ASCII names such as those used
  // here.
  std::wstring Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return std::wstring(path.begin(), path.end());
  }
  std::string dir_;
};

TEST_F(FileDigestTest, HashOpenFileCodes) {
  uint8_t digest[kSha1DigestSize];
  EXPECT_EQ(HashOpenFile(nullptr, digest), 1);
  // The second of the two values that mean no handle; both must give 1 before any size or read is
  // tried.
  EXPECT_EQ(HashOpenFile(INVALID_HANDLE_VALUE, digest), 1);

  const std::wstring empty = Write("empty", "");
  HANDLE h = CreateFileW(empty.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  EXPECT_EQ(HashOpenFile(h, digest), 0);
  EXPECT_EQ(Hex(digest), kEmptyDigest);
  CloseHandle(h);

  // 20000 bytes take more than one pass of the 8192-byte read buffer: 8192, 8192 and 3616.
  const std::string content(20000, 'c');
  const std::wstring path = Write("content", content);
  h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  EXPECT_EQ(HashOpenFile(h, digest), 0);
  uint8_t expected[kSha1DigestSize];
  HashBuffer(content.data(), static_cast<int32_t>(content.size()), expected);
  EXPECT_EQ(Hex(digest), Hex(expected));
  int64_t position = -1;
  // A move by 0 from the current position changes nothing and reports where the handle stands.
  ASSERT_TRUE(SetFilePointerEx(h, 0, &position, FILE_CURRENT));
  EXPECT_EQ(position, 20000);  // left at the end, not rewound

  // From the middle only the rest is read: fewer bytes than the size.
  ASSERT_TRUE(SetFilePointerEx(h, 5000, nullptr, FILE_BEGIN));
  // 15000 bytes are read against a size of 20000.
  EXPECT_EQ(HashOpenFile(h, digest), 3);
  CloseHandle(h);

  // A handle without read access: the read fails.
  h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  // Code 2 and not 3 shows that the size could still be taken and that it was the read that
  // failed.
  EXPECT_EQ(HashOpenFile(h, digest), 2);
  CloseHandle(h);
}

// A file whose reported size is not what reading yields (the kernel's status
// files report 0 and then deliver text) stands for a file that grew.
TEST_F(FileDigestTest, SizeDifferentFromBytesReadGivesNoDigest) {
  uint8_t digest[kSha1DigestSize] = {};
  HANDLE h = CreateFileW(L"/proc/self/status", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(IsUsableHandle(h));
  EXPECT_EQ(HashOpenFile(h, digest), 3);
  CloseHandle(h);
  // A recognizable text shows that a failing HashFile leaves the caller's buffer alone.
  char hex[41] = "untouched";
  EXPECT_FALSE(HashFile(L"/proc/self/status", digest, hex));
  EXPECT_STREQ(hex, "untouched");
}

TEST_F(FileDigestTest, HashFileFailsWhileTheFileGrows) {
  // At 4 MiB one hash needs 512 reads of 8192 bytes, which gives the appender time to write
  // between taking the size and reaching the end.
  const std::wstring wide = Write("growing", std::string(4 << 20, 'g'));
  const std::string path(wide.begin(), wide.end());
  // O_APPEND puts each write at the current end, so the file can only grow.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    while (!stop) {
      if (write(fd, "+", 1) != 1) break;
    }
  });
  // The appender never pauses for long, so some hash must see the file grow;
  // a hash that took its size from the bytes read would always succeed.
  int failures = 0;
  // One failure is enough, so the loop ends at the first. The limit of 20 keeps the test finite if
  // none occurs.
  for (int attempt = 0; attempt < 20 && failures == 0; ++attempt) {
    uint8_t digest[kSha1DigestSize];
    if (!HashFile(wide.c_str(), digest, nullptr)) ++failures;
  }
  stop = true;
  // The thread uses fd until it has seen the stop flag, so it must be joined before the descriptor
  // is closed.
  appender.join();
  close(fd);
  EXPECT_GT(failures, 0);
}

TEST_F(FileDigestTest, HashFileWritesUpperCaseHex) {
  // The explicit length is needed because the content starts with a zero byte. The digest is taken
  // over all three bytes.
  const std::wstring path = Write("three", std::string("\x00\xab\x0f", 3));
  uint8_t digest[kSha1DigestSize];
  char hex[41];
  // Filled with a visible character, so the terminator checked at index 40 must have been written
  // by HashFile.
  std::memset(hex, '#', sizeof hex);
  ASSERT_TRUE(HashFile(path.c_str(), digest, hex));
  uint8_t expected[kSha1DigestSize];
  HashBuffer("\x00\xab\x0f", 3, expected);
  char lower[41];
  // Fills lower for the upper-case comparison below and checks the binary digest at the same time.
  EXPECT_EQ(std::string(BytesToHex(lower, expected, kSha1DigestSize, "%02x")), Hex(digest));
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(hex), upper);
  EXPECT_EQ(hex[40], '\0');

  // The digest without a text buffer, and the empty file.
  const std::wstring empty = Write("empty", "");
  ASSERT_TRUE(HashFile(empty.c_str(), digest, nullptr));
  EXPECT_EQ(Hex(digest), kEmptyDigest);
}

TEST_F(FileDigestTest, HashFileRefusesMissingFilesAndDirectories) {
  uint8_t digest[kSha1DigestSize];
  // Only "x" is created. The longer name beside it does not exist, though its directory does.
  const std::wstring missing = Write("x", "") + L"-missing";
  EXPECT_FALSE(HashFile(missing.c_str(), digest, nullptr));
  const std::wstring dir(dir_.begin(), dir_.end());
  // fopen can open a directory for reading, so the refusal has to come from the check of the file
  // type.
  EXPECT_FALSE(HashFile(dir.c_str(), digest, nullptr));
}

TEST(NullArguments, DigestsStopNamingArgumentModuleAndLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t digest[kSha1DigestSize];
  // The length is 0, yet the null pointer still stops the program, because HashBuffer checks its
  // arguments before it looks at the length.
  EXPECT_DEATH(HashBuffer(nullptr, 0, digest),
               "argument 'data' must not be null, module .*sha1\\.cpp, line [0-9]+");
  EXPECT_DEATH(HashFile(nullptr, digest, nullptr), "argument 'tszFilename'.*sha1\\.cpp");
}

}  // namespace
