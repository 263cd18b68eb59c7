#include "vserver/finish_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vserver/content_check.h"

namespace {

constexpr char kMarkerText[] =
    "This is the finish directory of a Nimbora store. Its version servers take no\n"
    "registration while this file is missing (a shared file system not mounted).\n";

std::string MarkerPath(const std::string& finish_dir) { return finish_dir + "/" + kFinishMarkerName; }

bool HasMarker(const std::string& finish_dir) {
  struct stat info;
  return stat(MarkerPath(finish_dir).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The digests of the newest files' latest versions with bytes (the empty
// content is placed by every client all the time, so it tells nothing).
bool ReadAnchors(Database& db, std::vector<std::string>* digests) {
  Statement* query =
      db.Prepare("SELECT hash FROM versions WHERE size > 0 ORDER BY file_id DESC, vercode DESC LIMIT ?");
  if (!query) return false;
  query->Bind(1, static_cast<int64_t>(kFinishAnchors));
  StepResult rc;
  while ((rc = query->Step()) == kStepRow) digests->push_back(query->Blob(0));
  query->Reset();
  return rc == kStepDone;
}

bool HoldsAnAnchor(const std::string& finish_dir, const std::vector<std::string>& digests) {
  for (const std::string& digest : digests) {
    struct stat info;
    if (stat(ContentFilePath(finish_dir, digest).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  }
  return false;
}

bool WriteMarker(const std::string& finish_dir, std::string* error) {
  const std::string path = MarkerPath(finish_dir);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return true;  // another server made it meanwhile
    *error = "cannot make '" + path + "': " + std::strerror(errno);
    return false;
  }
  const size_t length = sizeof kMarkerText - 1;
  bool ok = write(fd, kMarkerText, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
  if (!ok) *error = "cannot write '" + path + "': " + std::strerror(errno);
  close(fd);
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

bool MarkFinishDirectory(Database& db, const std::string& finish_dir, std::string* error) {
  if (HasMarker(finish_dir)) return true;
  std::vector<std::string> digests;
  if (!ReadAnchors(db, &digests)) {
    *error = "cannot read the store's latest versions: " + db.LastError();
    return false;
  }
  if (digests.empty() || HoldsAnAnchor(finish_dir, digests)) return WriteMarker(finish_dir, error);
  *error = "the finish directory '" + finish_dir + "' holds neither '" + kFinishMarkerName +
           "' nor any of the store's latest contents: it is not the store's (a shared file system not "
           "mounted?). If it is, make that file there and start again";
  return false;
}

bool IsTheStoresFinishDirectory(const std::string& finish_dir, FinishGuard* guard) {
  if (guard == nullptr || HasMarker(finish_dir)) return true;
  using namespace std::chrono;
  const int64_t now = duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
  int64_t last = guard->reportedAt.load();
  if (now - last >= 60 && guard->reportedAt.compare_exchange_strong(last, now)) {
    std::fprintf(stderr,
                 "NimboraVSService: the finish directory %s has lost its %s: it is not the store's (a shared "
                 "file system not mounted?); registrations are refused until it is back\n",
                 finish_dir.c_str(), kFinishMarkerName);
  }
  return false;
}
