#include "svr_src/local_file.h"

#include <string>

#include "protocol/requests.h"
#include "svr_src/content_store.h"
#include "svr_src/id_cache.h"
#include "svr_src/listing.h"

int LatestContentPath(const wchar_t* path, std::wstring* contentPath, int64_t* size) {
  // The file was known when it was opened; after a reconnect it is learnt
  // again (id_cache.h).
  ResolvePath(path);
  FileIds ids;
  if (!LookupFileIds(path, &ids)) return -2;
  wchar_t relative[260] = {};
  int result = req_content_path(ids, relative, size);
  // The file under the path is another one now (kFileGone): once more with it.
  if (result == kFileGone && RelearnStaleFile(path, ids, &ids)) result = req_content_path(ids, relative, size);
  if (result != 0) return result;
  // The server's digest always forms a valid relative path; anything else is
  // a broken reply.
  if (!ContentPathFromHex(relative, contentPath)) return -1;
  return 0;
}

