// Contents in the finish directory as the clients place them: the file
// F/xx/yy/zz/<40 lower-case hex digits> named by the SHA-1 of its bytes.
#pragma once

#include <string>

namespace nimbora_test {

// The 20 raw bytes of the SHA-1 digest.
std::string Sha1Of(const std::string& bytes);
// The content file of a 20-byte digest under the finish directory.
std::string ContentPath(const std::string& finish_dir, const std::string& digest);
// Places bytes under their digest in the finish directory; returns the digest.
std::string PlaceContent(const std::string& finish_dir, const std::string& bytes);

}  // namespace nimbora_test
