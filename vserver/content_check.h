// The check that a registered version's content is in the finish directory:
// the file F/xx/yy/zz/<40 lower-case hex digits> of the digest, a regular
// file of exactly the declared size. Pure file-system reads; any thread.
#pragma once

#include <cstdint>
#include <string>

// The content path of a 20-byte digest under the finish directory.
std::string ContentFilePath(const std::string& finish_dir, const std::string& digest);

// 0 (ERR_OK) when the content is in place; ERR_DATA_ERROR for a digest that
// is not 20 bytes or a negative size; ERR_FILE_NEED_UPLOAD when the file is
// missing (or not a regular file); ERR_DATA_CORRUPTION when its size differs.
int CheckContentFile(const std::string& finish_dir, const std::string& digest, int64_t size);
