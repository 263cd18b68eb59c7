/*
 * Builds frames and computes the CRC-32 they carry. The lookup tables are worked out at compile
 * time and never change; crc32_update reads them, and append_frame puts its result into the
 * summary that precedes the payload.
 */
#include "protocol/framing.h"

#include <array>

#include "protocol/pkg.pb.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

// kCrcTables[0] is the usual table of one byte's step; kCrcTables[k] steps
// a byte followed by k zero bytes, so eight bytes fold in one round of
// lookups ("slicing by 8").
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t n = 0; n < 256; ++n) {
      // Passes one more zero byte through the entry of the table before, so table k must be filled
      // after table k - 1.
      tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFFu];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

// Built byte by byte, so data needs no alignment and the host's byte order does not matter.
uint32_t LittleEndianWord(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto& t = kCrcTables;
  // Undoes the inversion made on return, which is what lets a previous result be continued; a
  // start of 0 becomes 0xFFFFFFFF.
  uint32_t c = ~crc;
  for (; length >= 8; bytes += 8, length -= 8) {
    // Only the first four bytes mix with the running CRC. The first byte has seven more after it
    // and uses t[7]; the eighth uses t[0].
    uint32_t low = c ^ LittleEndianWord(bytes);
    uint32_t high = LittleEndianWord(bytes + 4);
    c = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
        t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
  }
  for (; length > 0; ++bytes, --length) c = t[0][(c ^ *bytes) & 0xFFu] ^ (c >> 8);
  return ~c;
}

void append_frame(const std::string& payload, std::string* out) {
  vexal::PackageSummary summary;
  summary.set_size(static_cast<int32_t>(payload.size()));
  summary.set_crc32(static_cast<int32_t>(crc32_update(0, payload.data(), payload.size())));
  const std::string serialized_summary = summary.SerializeAsString();
  const size_t summary_length = serialized_summary.size();

  // Sized exactly for a lone frame; a buffer that already holds frames is left to its own growth.
  if (out->empty()) out->reserve(2 + summary_length + payload.size());
  out->push_back(static_cast<char>((summary_length >> 8) & 0xFFu));
  out->push_back(static_cast<char>(summary_length & 0xFFu));
  *out += serialized_summary;
  *out += payload;
}

std::string build_frame(const std::string& payload) {
  std::string frame;
  append_frame(payload, &frame);
  return frame;
}
