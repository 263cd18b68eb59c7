/*
 * Files test contents in the finish directory by their SHA-1: the raw digest is taken from the
 * bytes, spelled out as hex to form the path, and returned to the caller once the bytes are
 * written there.
 */
#include "tests/support/content_file.h"

#include "mybase/sha1.h"
#include "tests/support/temp_dir.h"

namespace nimbora_test {

std::string Sha1Of(const std::string& bytes) {
  uint8_t digest[kSha1DigestSize];
  HashBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string ContentPath(const std::string& finish_dir, const std::string& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  // Bytes a9 99 3e at the front give a9/99/3e/ before the full name.
  return finish_dir + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4, 2) + "/" + hex;
}

std::string PlaceContent(const std::string& finish_dir, const std::string& bytes) {
  std::string digest = Sha1Of(bytes);
  std::string path = ContentPath(finish_dir, digest);
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFileBytes(path, bytes);
  return digest;
}

}  // namespace nimbora_test
