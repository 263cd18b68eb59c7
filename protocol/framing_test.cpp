/*
 * Checks the CRC and the frame layout against fixed reference values, so that an error made in
 * both building and reading a frame cannot hide itself. The CRC is tested whole, in pieces and
 * over a large block; frames are compared byte by byte and then parsed back.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/pkg.pb.h"

namespace {

// Keeps zero bytes, at which a plain string literal would be cut short.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Reference values from zlib's crc32 and hand-encoded summaries.
TEST(Crc32, KnownValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  // The nine-byte input takes one eight-byte round and then one single step, so it covers both
  // loops of crc32_update.
  const std::vector<Case> cases = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(1, '\0'), 0xD202EF8Du},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32_update(0, c.input.data(), c.input.size()), c.crc) << "input '" << c.input << "'";
  }
}

TEST(Crc32, ContinuesAcrossPieces) {
  std::string data;
  for (int i = 0; i < 65537; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  const uint32_t whole = crc32_update(0, data.data(), data.size());
  // Cuts at 0 and at the full size leave one piece empty, which must not change the CRC. A cut at
  // 4095 makes the first piece end in a seven-byte tail.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4095}, size_t{65536}, data.size()}) {
    uint32_t crc = crc32_update(0, data.data(), cut);
    crc = crc32_update(crc, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc, whole) << "cut at " << cut;
  }
}

TEST(Crc32, LargeBlockMatchesReference) {
  std::string data;
  for (int r = 0; r < 256; ++r)
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
  EXPECT_EQ(crc32_update(0, data.data(), data.size()), 0xB11DE6A1u);
  // 65536 bytes are whole rounds of eight; this extra byte adds a single step.
  data.push_back('\0');
  EXPECT_EQ(crc32_update(0, data.data(), data.size()), 0x73626115u);
}

// Frames checked byte by byte: the length is big-endian, the CRC travels as a
// ZigZag-encoded sint32 (so a CRC with the top bit set encodes as a negative).
TEST(BuildFrame, ByteExact) {
  struct Case {
    std::string payload;
    std::string header_and_summary;
  };
  // For "abc" the CRC 0x352441C2 doubles to 0x6A488384, whose varint starts 84 87. The empty
  // payload still has both fields written as zero, which gives a summary of 4 bytes.
  const std::vector<Case> cases = {
      {"abc", Bytes({0x00, 0x08, 0x08, 0x03, 0x10, 0x84, 0x87, 0xA2, 0xD2, 0x06})},
      {"123456789", Bytes({0x00, 0x08, 0x08, 0x09, 0x10, 0xB3, 0x9B, 0xDE, 0xC0, 0x06})},
      {"", Bytes({0x00, 0x04, 0x08, 0x00, 0x10, 0x00})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_frame(c.payload), c.header_and_summary + c.payload) << "payload '" << c.payload << "'";
  }
}

TEST(BuildFrame, SummaryDescribesLargePayload) {
  std::string payload(65537, 'x');
  // A zero inside the payload would shorten it if it were ever handled as a C string.
  payload[70] = '\0';
  const std::string frame = build_frame(payload);
  ASSERT_GE(frame.size(), 2u);
  const size_t summary_length =
      static_cast<unsigned char>(frame[0]) * 256u + static_cast<unsigned char>(frame[1]);
  ASSERT_EQ(frame.size(), 2 + summary_length + payload.size());
  vexal::PackageSummary summary;
  ASSERT_TRUE(summary.ParseFromString(frame.substr(2, summary_length)));
  EXPECT_EQ(summary.size(), 65537);
  EXPECT_EQ(static_cast<uint32_t>(summary.crc32()), crc32_update(0, payload.data(), payload.size()));
  EXPECT_FALSE(summary.has_sha1());
  EXPECT_FALSE(summary.has_last_pkg_error());
  EXPECT_FALSE(summary.has_stream_size());
  EXPECT_EQ(frame.substr(2 + summary_length), payload);
}

}  // namespace
