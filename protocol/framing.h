// The frame format shared by the clients and the version server. A frame is
// two bytes holding the big-endian length L of the serialised PackageSummary,
// then that summary (L bytes), then the payload, whose length and CRC-32 the
// summary gives. Pure functions: any thread may call them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The largest reply payload a client takes. The catalogue's largest reply is
// a directory listing, whose entries take some 330 bytes each at most (a
// 255-byte name, a digest, identifiers and times): this holds a listing of
// about 800,000 such entries. A frame announcing more is refused before any
// of its payload is read, and a reply's buffer grows only as its bytes come.
constexpr int32_t kMaxReplyPayloadBytes = 256 * 1024 * 1024;

// The common CRC-32 (reflected polynomial 0xEDB88320, as zlib and IEEE 802.3).
// Pass 0 to start and the previous result to continue over further bytes:
// crc32_update(crc32_update(0, a, n), b, m) equals the CRC of a followed by b.
uint32_t crc32_update(uint32_t crc, const void* data, size_t length);

// The complete frame carrying payload: length bytes, a summary with `size` =
// the payload length and `crc32` = its CRC-32 (stored as a signed 32-bit
// value), then the payload itself. The payload must be shorter than 2 GiB.
std::string build_frame(const std::string& payload);
// The same frame, appended to *out (which may already hold other frames).
void append_frame(const std::string& payload, std::string* out);
