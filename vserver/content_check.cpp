/*
 * Turns a digest into its path in the finish directory and compares the file found there with a
 * declared size; the bytes themselves are not read.
 */
#include "vserver/content_check.h"

#include <sys/stat.h>

#include "protocol/errcode.pb.h"

std::string ContentFilePath(const std::string& finish_dir, const std::string& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // unsigned char keeps bytes from 0x80 up positive, so byte >> 4 stays a valid index.
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return finish_dir + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4, 2) + "/" + hex;
}

int CheckContentFile(const std::string& finish_dir, const std::string& digest, int64_t size) {
  if (digest.size() != 20 || size < 0) return comm_version::ERR_DATA_ERROR;
  struct stat info;
  if (stat(ContentFilePath(finish_dir, digest).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return comm_version::ERR_FILE_NEED_UPLOAD;
  }
  return info.st_size == size ? comm_version::ERR_OK : comm_version::ERR_DATA_CORRUPTION;
}
