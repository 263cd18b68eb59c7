#include "protocol/framing.h"

#include <array>

#include "protocol/pkg.pb.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  for (size_t i = 0; i < length; ++i) c = kCrcTable[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

std::string build_frame(const std::string& payload) {
  vexal::PackageSummary summary;
  summary.set_size(static_cast<int32_t>(payload.size()));
  summary.set_crc32(static_cast<int32_t>(crc32_update(0, payload.data(), payload.size())));
  std::string serialized_summary = summary.SerializeAsString();
  const size_t summary_length = serialized_summary.size();

  std::string frame;
  frame.reserve(2 + summary_length + payload.size());
  frame.push_back(static_cast<char>((summary_length >> 8) & 0xFFu));
  frame.push_back(static_cast<char>(summary_length & 0xFFu));
  frame += serialized_summary;
  frame += payload;
  return frame;
}
