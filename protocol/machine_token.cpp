/*
 * Reads and validates the machine key, and composes the token from identifier, key and time text.
 * Composition hashes one joined text, keeps the digest bytes before the first zero, joins them
 * with the time text and identifier, and encodes the result in Base64. The cut check shares the
 * same digest step, so it judges exactly the bytes a token would carry.
 */
#include "protocol/machine_token.h"

#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include "mybase/sha1.h"

namespace {

constexpr size_t kMachineKeyLength = 32;
constexpr size_t kDigestTextMax = 15;
constexpr size_t kComposedTextMax = 127;  // a 128-byte buffer and its terminator

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool IsMachineKeyText(const std::string& text) {
  if (text.size() != kMachineKeyLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool read_machine_key(std::string* key) {
  std::string text;
  const char* value = std::getenv("NIMBORA_MACHINE_KEY");
  // An empty variable counts as unset and lets the file be tried. A malformed one does not: it
  // fails below without looking at the file.
  if (value != nullptr && value[0] != '\0') {
    text = value;
  } else {
    const char* file_name = std::getenv("NIMBORA_MACHINE_KEY_FILE");
    if (file_name == nullptr || file_name[0] == '\0') return false;
    std::ifstream file(file_name);
    if (!file || !std::getline(file, text)) return false;
  }
  // getline removes only the newline, so a carriage return before it is dropped here.
  text = Trimmed(text);
  if (!IsMachineKeyText(text)) return false;
  *key = text;
  return true;
}

std::string machine_digest_text(const uint8_t digest[20]) {
  std::string text;
  for (size_t i = 0; i < kDigestTextMax && digest[i] != 0; ++i) text.push_back(static_cast<char>(digest[i]));
  return text;
}

namespace {

// The first composed text's digest: SHA-1(U K C), cut as the token cuts it.
void ComposedDigest(const std::string& machine_id, const std::string& key, const std::string& time_text,
                    uint8_t digest[kSha1DigestSize]) {
  // The cut takes bytes from the end, so an overlong identifier pushes out the time text first,
  // then the key.
  const std::string first = (machine_id + key + time_text).substr(0, kComposedTextMax);
  HashBuffer(first.data(), static_cast<int32_t>(first.size()), digest);
}

}  // namespace

bool machine_digest_is_cut(const std::string& machine_id, const std::string& key, const std::string& time_text) {
  uint8_t digest[kSha1DigestSize];
  ComposedDigest(machine_id, key, time_text, digest);
  // A zero at index 14 leaves 14 bytes and counts as cut; one at index 15 or later has no effect.
  return machine_digest_text(digest).size() < kDigestTextMax;
}

std::string compose_machine_token(const std::string& machine_id, const std::string& key,
                                  const std::string& time_text) {
  uint8_t digest[kSha1DigestSize];
  ComposedDigest(machine_id, key, time_text, digest);
  const std::string second = (time_text + machine_digest_text(digest) + machine_id).substr(0, kComposedTextMax);

  // The computed length includes the terminator: 31 bytes need 44 characters plus one. The resize
  // below drops it.
  std::string encoded(sodium_base64_ENCODED_LEN(second.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(second.data()),
                    second.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.find('\0'));
  return encoded;
}
