#include "vserver/finish_identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vserver/content_check.h"
#include "vserver/disk_flush.h"

namespace {

constexpr char kMarkerText[] =
    "This is the finish directory of a Nimbora store. Its version servers take no\n"
    "registration while this file is missing (a shared file system not mounted).\n";

// The line of the marker that names the store.
constexpr char kStoreLine[] = "store ";

// A marker is a few hundred bytes; anything longer is not one of ours.
constexpr size_t kMarkerLimit = 4096;

std::string MarkerPath(const std::string& finish_dir) { return finish_dir + "/" + kFinishMarkerName; }

// What a marker file says.
enum class MarkerState { kMissing, kUnreadable, kNoStore, kNamed };

struct Marker {
  MarkerState state = MarkerState::kMissing;
  std::string storeId;  // kNamed only
  struct stat info {};
};

Marker ReadMarker(const std::string& finish_dir) {
  Marker marker;
  int fd = open(MarkerPath(finish_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    marker.state = errno == ENOENT ? MarkerState::kMissing : MarkerState::kUnreadable;
    return marker;
  }
  std::string text(kMarkerLimit, '\0');
  ssize_t got = -1;
  if (fstat(fd, &marker.info) == 0 && S_ISREG(marker.info.st_mode)) got = read(fd, &text[0], text.size());
  close(fd);
  if (got < 0) {
    marker.state = MarkerState::kUnreadable;
    return marker;
  }
  text.resize(static_cast<size_t>(got));
  marker.state = MarkerState::kNoStore;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, sizeof kStoreLine - 1, kStoreLine) == 0) {
      marker.storeId = text.substr(at + sizeof kStoreLine - 1, end - at - (sizeof kStoreLine - 1));
      marker.state = marker.storeId.empty() ? MarkerState::kNoStore : MarkerState::kNamed;
      break;
    }
    at = end + 1;
  }
  return marker;
}

// The digests of the first and of the newest files' versions with bytes
// (the empty content is placed by every client all the time, so it tells
// nothing).
bool ReadAnchors(Database& db, std::vector<std::string>* digests) {
  for (const char* order : {"file_id, vercode", "file_id DESC, vercode DESC"}) {
    Statement* query =
        db.Prepare(std::string("SELECT hash FROM versions WHERE size > 0 ORDER BY ") + order + " LIMIT ?");
    if (!query) return false;
    query->Bind(1, static_cast<int64_t>(kFinishAnchors));
    StepResult rc;
    while ((rc = query->Step()) == kStepRow) {
      std::string digest = query->Blob(0);
      if (std::find(digests->begin(), digests->end(), digest) == digests->end()) digests->push_back(digest);
    }
    query->Reset();
    if (rc != kStepDone) return false;
  }
  return true;
}

// Whether the directory holds most of the anchors' contents.
bool HoldsTheAnchors(const std::string& finish_dir, const std::vector<std::string>& digests) {
  size_t held = 0;
  for (const std::string& digest : digests) {
    struct stat info;
    if (stat(ContentFilePath(finish_dir, digest).c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++held;
  }
  return 2 * held > digests.size();
}

bool NoteMarked(Database& db, std::string* error) {
  if (db.Exec("UPDATE store SET marked = 1 WHERE marked = 0")) return true;
  *error = "cannot note the marker in the store: " + db.LastError();
  return false;
}

// Puts a marker naming store_id in place, whole or not at all: written and
// flushed under a private name first, then linked to the marker's name (a
// new marker: never over one another server made meanwhile) or renamed over
// it (replacing one that names no store).
bool WriteMarker(const std::string& finish_dir, const std::string& store_id, bool replace, std::string* error) {
  const std::string path = MarkerPath(finish_dir);
  const std::string draft = path + "." + std::to_string(getpid()) + ".new";
  int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot make '" + draft + "': " + std::strerror(errno);
    return false;
  }
  const std::string text = std::string(kMarkerText) + kStoreLine + store_id + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  if (!ok) *error = "cannot write '" + draft + "': " + std::strerror(errno);
  close(fd);
  if (ok && replace && rename(draft.c_str(), path.c_str()) != 0) {
    *error = "cannot rename '" + draft + "' to '" + path + "': " + std::strerror(errno);
    ok = false;
  }
  if (ok && !replace && link(draft.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    *error = "cannot make '" + path + "': " + std::strerror(errno);
    ok = false;
  }
  unlink(draft.c_str());
  std::string ignored;  // the marker is in place; its flush is the disk's best
  if (ok) SyncDirectoryOf(path, &ignored);
  return ok;
}

std::string AnotherStoresMessage(const std::string& finish_dir, const Marker& marker, const std::string& store_id) {
  return "the finish directory '" + finish_dir + "' is another store's: its " + kFinishMarkerName + " names store " +
         marker.storeId + ", and this store is " + store_id +
         " (a sweep of one store removes the contents only the other references; give each store its own)";
}

int64_t ChangeNanos(const struct stat& info) {
  return static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

// Remembers marker as naming the guard's store.
void NoteVerified(FinishGuard* guard, const Marker& marker) {
  guard->verified = true;
  guard->markerDevice = marker.info.st_dev;
  guard->markerInode = marker.info.st_ino;
  guard->markerChangeNanos = ChangeNanos(marker.info);
}

bool SameFileAsVerified(const FinishGuard& guard, const struct stat& info) {
  return guard.verified && guard.markerDevice == info.st_dev && guard.markerInode == info.st_ino &&
         guard.markerChangeNanos == ChangeNanos(info);
}

}  // namespace

bool ReadStoreId(Database& db, std::string* id, std::string* error, bool* marked) {
  Statement* query = db.Prepare("SELECT id, marked FROM store");
  if (!query || query->Step() != kStepRow) {
    *error = "cannot read the store's identity: " + db.LastError();
    if (query) query->Reset();
    return false;
  }
  *id = query->Text(0);
  if (marked != nullptr) *marked = query->Int(1) != 0;
  query->Reset();
  return true;
}

namespace {

// Gives a marker that names no store this store's name, unless another
// server does so first: the marker is locked while it is read again and
// replaced, and one replaced meanwhile is left as it is (the caller reads it
// again). Two stores claiming one directory so never both believe they won.
bool NameUnnamedMarker(const std::string& finish_dir, const std::string& store_id, std::string* error) {
  const std::string path = MarkerPath(finish_dir);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // gone meanwhile: the caller reads what is there
  bool ok = true;
  struct stat locked;
  struct stat now;
  if (flock(fd, LOCK_EX) == 0 && fstat(fd, &locked) == 0 && lstat(path.c_str(), &now) == 0 &&
      locked.st_ino == now.st_ino && locked.st_dev == now.st_dev &&
      ReadMarker(finish_dir).state == MarkerState::kNoStore) {
    ok = WriteMarker(finish_dir, store_id, true, error);
  }
  close(fd);
  return ok;
}

// Whether finish_dir is the store's (see the header); with marking, the
// marker is made or given the store's name where it lacks one, and the store
// notes that its directory was marked.
bool CheckFinishDirectory(Database& db, const std::string& finish_dir, bool marking, FinishGuard* guard,
                          std::string* error) {
  std::string store_id;
  bool marked = false;
  if (!ReadStoreId(db, &store_id, error, &marked)) return false;
  Marker marker = ReadMarker(finish_dir);
  if (marker.state == MarkerState::kMissing || marker.state == MarkerState::kNoStore) {
    const std::string hint = std::string(" (a shared file system not mounted?). If it is the store's, make an empty '") +
                             kFinishMarkerName + "' there and start the server";
    if (marker.state == MarkerState::kMissing && marked) {
      *error = "the finish directory '" + finish_dir + "' has lost its " + kFinishMarkerName +
               ", which the store's had: it is not the store's" + hint;
      return false;
    }
    // A marker made by hand is taken by a server as it stands; any other
    // claim needs the store's contents there.
    if (marker.state == MarkerState::kMissing || !marking) {
      std::vector<std::string> digests;
      if (!ReadAnchors(db, &digests)) {
        *error = "cannot read the store's versions: " + db.LastError();
        return false;
      }
      if (!digests.empty() && !HoldsTheAnchors(finish_dir, digests)) {
        *error = "the finish directory '" + finish_dir + "' holds neither a " + kFinishMarkerName +
                 " naming the store nor most of the contents of the store's first and latest versions: it is not "
                 "the store's" + hint;
        return false;
      }
    }
    if (!marking) return true;
    if (marker.state == MarkerState::kMissing && !WriteMarker(finish_dir, store_id, false, error)) return false;
    if (marker.state == MarkerState::kNoStore && !NameUnnamedMarker(finish_dir, store_id, error)) return false;
    marker = ReadMarker(finish_dir);  // as this server or another one left it
  }
  if (marker.state != MarkerState::kNamed) {
    *error = "cannot read '" + MarkerPath(finish_dir) + "'";
    return false;
  }
  if (marker.storeId != store_id) {
    *error = AnotherStoresMessage(finish_dir, marker, store_id);
    return false;
  }
  if (marking && !marked && !NoteMarked(db, error)) return false;
  if (guard != nullptr) {
    std::lock_guard<std::mutex> hold(guard->lock);
    guard->storeId = store_id;
    NoteVerified(guard, marker);
  }
  return true;
}

}  // namespace

bool MarkFinishDirectory(Database& db, const std::string& finish_dir, FinishGuard* guard, std::string* error) {
  return CheckFinishDirectory(db, finish_dir, true, guard, error);
}

bool FinishDirectoryMayBeSwept(Database& db, const std::string& finish_dir, std::string* error) {
  return CheckFinishDirectory(db, finish_dir, false, nullptr, error);
}

bool FinishDirectoryIsTheStores(Database& db, const std::string& finish_dir, std::string* error) {
  std::string store_id;
  if (!ReadStoreId(db, &store_id, error)) return false;
  const Marker marker = ReadMarker(finish_dir);
  if (marker.state == MarkerState::kNamed && marker.storeId == store_id) return true;
  if (marker.state == MarkerState::kNamed) {
    *error = AnotherStoresMessage(finish_dir, marker, store_id);
  } else {
    *error = "the finish directory '" + finish_dir + "' has lost its " + kFinishMarkerName +
             ": it is not the store's (a shared file system not mounted?)";
  }
  return false;
}

bool IsTheStoresFinishDirectory(const std::string& finish_dir, FinishGuard* guard) {
  if (guard == nullptr) return true;
  struct stat info;
  bool ours = false;
  // The marker itself, never a link to one elsewhere (ReadMarker refuses
  // links too).
  if (lstat(MarkerPath(finish_dir).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::lock_guard<std::mutex> hold(guard->lock);
    ours = SameFileAsVerified(*guard, info);
    if (!ours) {
      // A new or changed marker (the directory mounted again, or replaced):
      // read once, then trusted while it stays the same file.
      const Marker marker = ReadMarker(finish_dir);
      ours = marker.state == MarkerState::kNamed && marker.storeId == guard->storeId;
      if (ours) {
        NoteVerified(guard, marker);
      } else {
        guard->verified = false;
      }
    }
  }
  if (ours) return true;
  using namespace std::chrono;
  const int64_t now = duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
  int64_t last = guard->reportedAt.load();
  if (now - last >= 60 && guard->reportedAt.compare_exchange_strong(last, now)) {
    std::fprintf(stderr,
                 "NimboraVSService: the finish directory %s has lost its %s, or it names another store: it is not "
                 "this store's (a shared file system not mounted?); registrations are refused until it is back\n",
                 finish_dir.c_str(), kFinishMarkerName);
  }
  return false;
}
