#include "paxload/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "mybase/name_text.h"
#include "mybase/sha1.h"
#include "paxload/console_text.h"
#include "paxload/content_copy.h"
#include "paxload/content_preparer.h"
#include "paxload/name_rules.h"
#include "paxload/progress.h"
#include "paxload/tree_ahead.h"
#include "mybase/debuglog.h"
#include "paxload/uploader_settings.h"
#include "platform/winerror.h"
#include "protocol/transport.h"

namespace {

// How many entries ahead of the one being uploaded the walk hands files to
// the preparing thread.
constexpr size_t kPrepareAhead = 64;
// How many file registrations go to the server together: the most the
// server serves as one group (one commit).
constexpr size_t kRegisterTogether = 64;
// How many directory listings a /k run sends before reading their replies.
// The server serves them in groups of its own size, the next group while
// the client reads the replies of the one before. The requests (under 100
// bytes each) stay well inside the socket buffers, so the server never
// waits on a client that is still sending.
constexpr size_t kListTogether = 256;

// An entry this run leaves out: counted, and named on the console with the
// reason, since the exit code alone does not tell what the store lacks.
void l_NotUploaded(UploadRun* run, const std::wstring& path, const std::string& why) {
  ReportLine("'%s' not uploaded: %s!\n", ShownText(path).c_str(), why.c_str());
  ++run->tally.entriesNotUploaded;
}

// Whether the listing of a directory shows the file registered as queued:
// a live file of that name with the registration's size and digest.
bool l_ListedAsRegistered(const comm_web2vs::ReplyListDir& listing, const FileUpdate& file) {
  const std::string name = NarrowText(file.name);
  const std::string digest(reinterpret_cast<const char*>(file.digest), sizeof file.digest);
  for (const comm_web2vs::FileStruct& listed : listing.subfiles()) {
    if (listed.name() == name && listed.size() == file.size && listed.hash() == digest) return true;
  }
  return false;
}

// What l_SettleUnknownOutcomes gives a registration whose reply was lost and
// that its directory's listing does not show: it never took effect. Not one
// of req_update_files' own results.
constexpr int kLostBeforeRegistered = -100;
static_assert(kLostBeforeRegistered != kUpdateLater && kLostBeforeRegistered != kUpdateOutcomeUnknown &&
              kLostBeforeRegistered != -1);

// Settles registrations whose replies were lost (results[i] is
// kUpdateOutcomeUnknown) by listing their parent directories: a file the
// listing shows was registered, one it does not show was not
// (kLostBeforeRegistered). When a parent cannot be listed the outcome stays
// unknown. A listed file of that name, size and digest holds exactly what was
// to be uploaded.
void l_SettleUnknownOutcomes(const std::vector<FileUpdate>& files, std::vector<int>* results) {
  std::vector<DirIds> unanswered;  // parents whose listing failed: not asked twice
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*results)[i] != kUpdateOutcomeUnknown) continue;
    const DirIds parent = files[i].parent;
    if (std::find(unanswered.begin(), unanswered.end(), parent) != unanswered.end()) continue;
    comm_web2vs::ReplyListDir listing;
    if (req_list_dir(parent, &listing) != 0) {
      unanswered.push_back(parent);
      continue;
    }
    for (size_t j = i; j < files.size(); ++j) {
      const DirIds other = files[j].parent;
      if ((*results)[j] != kUpdateOutcomeUnknown || other != parent) continue;
      (*results)[j] = l_ListedAsRegistered(listing, files[j]) ? 0 : kLostBeforeRegistered;
    }
  }
}

// Sends once more the registrations that a broken connection lost before
// they took effect (the server went down under them and is back, or another
// server of the store answers): the listing showed they were not made, so
// sending them again registers each file once. What becomes of the second
// sending is final: lost again, the file is not uploaded.
void l_RegisterLostOnesAgain(const std::vector<FileUpdate>& files, std::vector<int>* results) {
  std::vector<size_t> lost;
  std::vector<FileUpdate> lostFiles;
  for (size_t i = 0; i < files.size(); ++i) {
    if ((*results)[i] != kLostBeforeRegistered) continue;
    lost.push_back(i);
    lostFiles.push_back(files[i]);
  }
  if (lost.empty()) return;
  std::vector<int> again;
  req_update_files(lostFiles, &again);
  l_SettleUnknownOutcomes(lostFiles, &again);
  for (size_t k = 0; k < lost.size(); ++k) {
    (*results)[lost[k]] = again[k];
  }
}

// Gives the queued files' private copies their content names, their bytes
// and names on the device first (one flush pair for the whole group); a file
// whose content could not be named leaves the queue as not uploaded.
void l_NameQueuedContents(UploadRun* run) {
  std::vector<PrivateContent> contents;
  for (const PendingRegistration& pending : run->pending) {
    if (!pending.content.privatePath.empty()) contents.push_back(pending.content);
  }
  if (contents.empty()) return;
  l_NameContents(run->finishDirectory, &contents);
  size_t next = 0;
  std::vector<PendingRegistration> named;
  for (PendingRegistration& pending : run->pending) {
    if (!pending.content.privatePath.empty()) {
      const PrivateContent& content = contents[next++];
      if (!content.named) {
        DebugLogW("upload_all", 146, L"Upload file '%ls' failure", pending.file.name.c_str());
        l_NotUploaded(run, pending.localPath, l_FailureText(content.error));
        continue;
      }
    }
    named.push_back(std::move(pending));
  }
  run->pending = std::move(named);
}

// Why a registration did not take effect, from its result.
const char* l_RegistrationFailureText(int result) {
  if (result == kLostBeforeRegistered) return "the connection to the server broke before it was registered";
  if (result == kUpdateLater) return "the server could not take it then (it could not be reached, or could not store it)";
  if (result == kUpdateNeedsContent) return "the server found no content file for it in the finish directory";
  return "the server refused to register it";
}

// A registration the server refused for want of its content: the content
// sweep removed an unused stored copy after this run found it in place (or
// its name holds no regular file). The file's bytes are copied for that name
// again, from the file as it was looked at and only when they still hash to
// the digest sent, and the registration waits for the end of the run. A file
// no such copy can be made of is reported as not uploaded.
void l_CopyContentAgain(const PendingRegistration& pending, UploadRun* run) {
  PendingRegistration again = pending;
  again.content = PrivateContent{};
  l_ContentPath(run->finishDirectory, pending.file.digest, &again.content.contentPath);
  const int error = l_CopyAgain2Finish(pending.localPath.c_str(), again.content.contentPath.c_str(),
                                       run->finishLength, pending.stamp, pending.file.digest,
                                       &again.content.privatePath);
  if (error != 0) {
    l_NotUploaded(run, pending.localPath, l_FailureText(error));
    return;
  }
  again.content.replace = true;
  run->deferred.push_back(std::move(again));
}

// Sends the queued registrations together, once their contents have their
// names. A file counts as uploaded only when the server said it registered
// it, and as failed only when the server said it did not. No content file is
// removed either way. Before the last flush of the run, a registration whose
// outcome a passing outage left open waits in run->deferred for it, as does
// one refused for want of its content, with its content copied again; the
// last flush reports whatever is still open.
void l_FlushRegistrations(UploadRun* run, bool last) {
  l_NameQueuedContents(run);
  if (run->pending.empty()) return;
  std::vector<FileUpdate> files;
  for (const PendingRegistration& pending : run->pending) files.push_back(pending.file);
  std::vector<int> results;
  req_update_files(files, &results);
  l_SettleUnknownOutcomes(files, &results);
  l_RegisterLostOnesAgain(files, &results);
  for (size_t i = 0; i < run->pending.size(); ++i) {
    const PendingRegistration& pending = run->pending[i];
    if (results[i] == 0) {
      ++run->tally.filesUploaded;
      NoteProgressFile(static_cast<uint64_t>(pending.file.size));
    } else if (!last && (results[i] == kUpdateOutcomeUnknown || results[i] == kUpdateLater)) {
      // Sending it again is safe either way: the same bytes registered twice
      // make no second version.
      PendingRegistration again = pending;
      again.content.privatePath.clear();  // its content has its name
      again.mayBeRegistered = results[i] == kUpdateOutcomeUnknown;
      run->deferred.push_back(std::move(again));
    } else if (!last && results[i] == kUpdateNeedsContent) {
      l_CopyContentAgain(pending, run);
    } else if (results[i] == kUpdateOutcomeUnknown || (results[i] == kUpdateLater && pending.mayBeRegistered)) {
      ReportLine("Upload file '%s': the reply was lost and the server could not be asked!\n",
                 ShownText(pending.file.name).c_str());
      ++run->tally.filesOutcomeUnknown;
    } else {
      DebugLogW("upload_all", 146, L"Upload file '%ls' failure", pending.file.name.c_str());
      l_NotUploaded(run, pending.localPath, l_RegistrationFailureText(results[i]));
    }
  }
  run->pending.clear();
}

// The longest directory path whose listing is read.
constexpr size_t kMaxListedPathLength = kPathCapacity - 3;

// The name the top directory gets in the store: the input directory's last
// component. A path that ends in a separator, "." or ".." names the directory
// it resolves to; the file-system root has no name. False when there is none.
bool l_TopName(const wchar_t* inputDirectory, std::wstring* name) {
  std::wstring path(inputDirectory);
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  const size_t slash = path.rfind(L'/');
  *name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (!name->empty() && *name != L"." && *name != L"..") return true;

  char* resolved = realpath(NarrowText(inputDirectory).c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string real(resolved);
  std::free(resolved);
  std::wstring wideReal;
  if (!WideText(real.c_str(), &wideReal)) return false;
  *name = wideReal.substr(wideReal.rfind(L'/') + 1);
  return !name->empty();
}

std::wstring l_ChildPath(const std::wstring& parent, const std::wstring& name) {
  if (!parent.empty() && parent.back() == L'/') return parent + name;
  return parent + L'/' + name;
}

// What a listing of a directory says of a name in it.
enum class Found { kThere, kNotThere, kNotAsked };

// After a failed creation of `name` in `place` (a directory this run made,
// so only this run names things in it): whether the server made it all the
// same, its reply being lost. *dir gets its ids then. kNotAsked when the
// listing failed too (no server to answer).
Found l_FindCreatedDirectory(const DirIds& place, const std::wstring& name, DirIds* dir) {
  comm_web2vs::ReplyListDir listing;
  if (req_list_dir(place, &listing) != 0) return Found::kNotAsked;
  const std::string utf8 = NarrowText(name);
  for (const comm_web2vs::DirStruct& listed : listing.subdirs()) {
    if (listed.name() == utf8 && !listed.is_del()) {
      *dir = DirIds{listed.dir_id(), listed.grp_id()};
      return Found::kThere;
    }
  }
  return Found::kNotThere;
}

// Makes the store directory name in place. A creation whose reply was lost
// is settled by a listing of place: the directory it shows was made; when it
// shows none, the request was lost before it took effect (the server went
// down under it), or never went out (no server then, one again for the
// listing), and is sent once more. kNotAsked when no server answered the
// listing either: the directory may be made later.
Found l_MakeDirectory(const DirIds& place, const std::wstring& name, DirIds* child) {
  for (int sent = 1;; ++sent) {
    const int made = req_create_directory(place, name.c_str(), child);
    if (made == 0) return Found::kThere;
    // A refusal leaves the connection open; a lost or unsent request not.
    const bool refused = made != kCreateOutcomeUnknown && vs_connected();
    const Found found = l_FindCreatedDirectory(place, name, child);
    if (found != Found::kNotThere) return found;
    if (refused || sent == 2) return Found::kNotThere;
  }
}

// Uploads a sub-directory into a new store directory, or into the existing
// one a /k run found in its parent's listing. One the server could not be
// reached to make (an outage longer than the requests wait) is tried once
// more at the end of the run, with everything below it.
void l_UploadDirectory(const std::wstring& path, const std::wstring& name, const DirIds& place,
                       UploadRun* run, const DirIds* existing) {
  // Queued registrations wait: their parents exist already, and groups that
  // span directories stay full.
  DirIds child{};
  if (existing != nullptr) {
    child = *existing;
  } else {
    const Found made = l_MakeDirectory(place, name, &child);
    if (made == Found::kNotAsked && !run->retryingDirectories) {
      run->deferredDirectories.push_back({path, name, place});
      return;
    }
    if (made != Found::kThere) {
      l_NotUploaded(run, path, "the server did not create the directory, nothing below it is uploaded");
      return;
    }
    ++run->tally.directoriesCreated;
  }
  upload_all(path.c_str(), child, run, false);
}

// What a run with /k does with a local file the store may hold already.
enum class KeepVerdict { kUnjudged, kUpload, kUnchanged, kTimeOnly };

// One entry of an open listing as the walk sees it: its name, its state
// when it was looked at, and the ticket of its content when that is being
// prepared ahead.
struct ListedEntry {
  std::string rawName;
  bool looked = false;  // the state below was read
  bool statOk = false;
  int statError = 0;  // errno of the failed look
  struct stat st {};
  bool submitted = false;
  uint64_t ticket = 0;
  KeepVerdict verdict = KeepVerdict::kUnjudged;
  uint8_t storedDigest[kSha1DigestSize] = {};  // the store's, for kTimeOnly
  bool claimDecided = false;  // l_ClaimName has decided nameClaimed
  bool nameClaimed = false;
};

// The live files of a store directory a /k run continues into, by name with
// A..Z folded (the store compares names that way).
struct StoredFile {
  int64_t size = 0;
  double time = 0;
  std::string hash;
};
struct StoredFiles {
  std::unordered_map<std::string, StoredFile> files;
  std::unordered_map<std::string, DirIds> dirs;  // live subdirectories
  // How the store spells each of those names (folded name -> stored name).
  std::unordered_map<std::string, std::string> spellings;
};

// The names a local directory's files and subdirectories take in the store,
// with A..Z folded: the store keeps one entry per such name, so a second
// local name that differs from another only in case would land on the
// other's entry (a file would become a version of the other file).
using TakenNames = std::unordered_set<std::string>;

// Whether the local directory holds a file or directory named exactly name.
bool l_HoldsEntryNamed(int listingFd, const std::string& name) {
  struct stat st;
  return fstatat(listingFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// Whether entry may take its name in the store: decided once per entry, the
// first entry of the listing to ask for a folded name getting it. When the
// store already holds the name (a /k run), a local entry spelled as the
// store spells it owns it, wherever the listing puts it: another spelling
// would land its bytes on that entry's file.
bool l_ClaimName(int listingFd, ListedEntry* entry, const StoredFiles* stored, TakenNames* taken) {
  if (!entry->claimDecided) {
    entry->claimDecided = true;
    const std::string folded = FoldedName(entry->rawName);
    bool ownedByAnother = false;
    if (stored != nullptr) {
      const auto spelled = stored->spellings.find(folded);
      ownedByAnother = spelled != stored->spellings.end() && spelled->second != entry->rawName &&
                       l_HoldsEntryNamed(listingFd, spelled->second);
    }
    entry->nameClaimed = !ownedByAnother && taken->insert(folded).second;
  }
  return entry->nameClaimed;
}

// Fetches the listings of a directory's live subdirectories, many requests
// at a time, for when the walk enters them: a tree of many directories
// costs a few round trips instead of one per directory. A
// listing that fails is not kept, and is asked for again on entering.
void l_ListAhead(const StoredFiles& files, UploadRun* run) {
  std::vector<DirIds> dirs;
  for (const auto& entry : files.dirs) dirs.push_back(entry.second);
  for (size_t first = 0; first < dirs.size(); first += kListTogether) {
    const size_t end = std::min(first + kListTogether, dirs.size());
    const std::vector<DirIds> group(dirs.begin() + static_cast<std::ptrdiff_t>(first),
                                    dirs.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<comm_web2vs::ReplyListDir> listings;
    std::vector<int> results;
    req_list_dirs(group, &listings, &results);
    for (size_t i = 0; i < group.size(); ++i) {
      if (results[i] == 0) run->listingsAhead[{group[i].dir_id, group[i].grp_id}].Swap(&listings[i]);
    }
  }
}

void l_ListStoredFiles(const DirIds& place, StoredFiles* files, UploadRun* run) {
  comm_web2vs::ReplyListDir listing;
  const auto ahead = run->listingsAhead.find({place.dir_id, place.grp_id});
  if (ahead != run->listingsAhead.end()) {
    listing.Swap(&ahead->second);
    run->listingsAhead.erase(ahead);
  } else if (req_list_dir(place, &listing) != 0) {
    return;  // nothing known: everything is uploaded
  }
  for (const comm_web2vs::FileStruct& file : listing.subfiles()) {
    if (file.is_del()) continue;
    const std::string folded = FoldedName(file.name());
    files->files[folded] = StoredFile{file.size(), file.time(), file.hash()};
    files->spellings[folded] = file.name();
  }
  for (const comm_web2vs::DirStruct& dir : listing.subdirs()) {
    if (dir.is_del()) continue;
    const std::string folded = FoldedName(dir.name());
    files->dirs[folded] = DirIds{dir.dir_id(), dir.grp_id()};
    files->spellings[folded] = dir.name();
  }
  l_ListAhead(*files, run);
}

// The modification time a registration carries: seconds since 1970 UTC.
double l_ModifyTime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The SHA-1 digest of a regular file of the listing, read without following
// a link. False when it cannot be read.
bool l_LocalDigest(int listingFd, const std::string& rawName, uint8_t digest[kSha1DigestSize]) {
  const int fd = openat(listingFd, rawName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Sha1Context context;
  Sha1Init(&context);
  std::vector<char> buffer(1 << 20);
  ssize_t got;
  while ((got = read(fd, buffer.data(), buffer.size())) > 0) Sha1Update(&context, buffer.data(), static_cast<size_t>(got));
  close(fd);
  if (got < 0) return false;
  Sha1Final(digest, &context);
  return true;
}

// Judges a looked-at regular file once against what the store holds.
KeepVerdict l_Judge(int listingFd, ListedEntry* entry, const StoredFiles* stored) {
  if (entry->verdict != KeepVerdict::kUnjudged) return entry->verdict;
  entry->verdict = KeepVerdict::kUpload;
  if (stored == nullptr) return entry->verdict;
  const auto found = stored->files.find(FoldedName(entry->rawName));
  if (found == stored->files.end() || found->second.size != entry->st.st_size) return entry->verdict;
  const bool sameTime = found->second.time == l_ModifyTime(entry->st);
  if (g_UploaderSettings.keep == KeepMode::kQuick) {
    if (sameTime) entry->verdict = KeepVerdict::kUnchanged;
    return entry->verdict;
  }
  uint8_t digest[kSha1DigestSize];
  if (found->second.hash.size() != kSha1DigestSize || !l_LocalDigest(listingFd, entry->rawName, digest) ||
      std::memcmp(digest, found->second.hash.data(), kSha1DigestSize) != 0) {
    return entry->verdict;
  }
  std::memcpy(entry->storedDigest, digest, kSha1DigestSize);
  entry->verdict = sameTime ? KeepVerdict::kUnchanged : KeepVerdict::kTimeOnly;
  return entry->verdict;
}

// Reads the state of an entry once.
void l_Look(int listingFd, ListedEntry* entry) {
  if (entry->looked) return;
  entry->looked = true;
  entry->statOk = fstatat(listingFd, entry->rawName.c_str(), &entry->st, AT_SYMLINK_NOFOLLOW) == 0;
  entry->statError = entry->statOk ? 0 : errno;
}

// Hands an entry to the preparing thread when the walk will register it as a
// file: a regular file whose name the store takes.
void l_SubmitAhead(int listingFd, const std::wstring& dir, ListedEntry* entry, UploadRun* run,
                   const StoredFiles* stored, TakenNames* taken) {
  std::wstring name;
  if (!WideText(entry->rawName.c_str(), &name) || l_JudgeName(name.c_str(), dir.size()) != NameVerdict::kTaken) {
    return;
  }
  l_Look(listingFd, entry);
  if (!entry->statOk || !S_ISREG(entry->st.st_mode)) return;
  if (l_Judge(listingFd, entry, stored) != KeepVerdict::kUpload || !l_ClaimName(listingFd, entry, stored, taken)) {
    return;
  }
  entry->ticket = run->preparer->Submit(
      PrepareJob{listingFd, entry->rawName, l_ChildPath(dir, name), StampFromStat(entry->st)});
  entry->submitted = true;
}

// The content of a file to register: prepared ahead, or now.
PreparedContent l_TakeContent(int listingFd, const std::wstring& path, ListedEntry* entry, UploadRun* run) {
  if (entry->submitted) return run->preparer->Take(entry->ticket);
  return l_PrepareContent(PrepareJob{listingFd, entry->rawName, path, StampFromStat(entry->st)},
                          run->finishDirectory, run->finishLength, &run->buffer);
}

// Queues the registration of a file whose content is in place or in the
// private copy `content`; the queue is sent when it is full and at the end of
// the run.
void l_QueueRegistration(const std::wstring& localPath, const std::wstring& name,
                         const uint8_t digest[kSha1DigestSize], const struct stat& st, const DirIds& place,
                         UploadRun* run, PrivateContent content = {}) {
  PendingRegistration& pending = run->pending.emplace_back();
  pending.content = std::move(content);
  pending.localPath = localPath;
  pending.stamp = StampFromStat(st);
  pending.file.parent = place;
  pending.file.name = name;
  pending.file.size = st.st_size;
  pending.file.hasModifyTime = true;
  pending.file.modifyTime = l_ModifyTime(st);
  std::memcpy(pending.file.digest, digest, sizeof pending.file.digest);
  if (run->pending.size() >= kRegisterTogether) l_FlushRegistrations(run, false);
}

void l_UploadEntry(int listingFd, const std::wstring& path, ListedEntry* entry, const DirIds& place,
                   UploadRun* run, const StoredFiles* stored, TakenNames* taken) {
  std::wstring name;
  if (!WideText(entry->rawName.c_str(), &name)) {
    ReportLine("Name of an entry in '%s' is not UTF-8, entry skipped!\n",
               ShownText(path).c_str());
    ++run->tally.entriesNotUploaded;
    return;
  }
  if (name == L"." || name == L"..") return;
  const std::wstring child = l_ChildPath(path, name);
  if (l_Neglect(name.c_str(), path.size())) {
    l_NotUploaded(run, child,
                  l_JudgeName(name.c_str(), path.size()) == NameVerdict::kTooLong
                      ? "its path is too long"
                      : "the store cannot hold a name with any of \\ : * ? \" < >");
    return;
  }
  DebugLogW("upload_all", 114, L"first='%ls'\n", child.c_str());

  l_Look(listingFd, entry);
  if (!entry->statOk) {
    DebugLogW("upload_all", 135, L"Sha1 computaton for '%ls' failure\n", child.c_str());
    l_NotUploaded(run, child, l_FailureText(entry->statError));
    return;
  }
  const struct stat& st = entry->st;
  if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && !l_ClaimName(listingFd, entry, stored, taken)) {
    ReportLine("'%s' skipped: another entry's name differs from it only in case!\n", ShownText(child).c_str());
    ++run->tally.entriesNotUploaded;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const DirIds* existing = nullptr;
    if (stored != nullptr) {
      const auto found = stored->dirs.find(FoldedName(entry->rawName));
      if (found != stored->dirs.end()) existing = &found->second;
    }
    l_UploadDirectory(child, name, place, run, existing);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    // Following a link could publish files outside the tree the user chose.
    ReportLine("Symbolic link '%s' skipped!\n", ShownText(child).c_str());
  } else if (!S_ISREG(st.st_mode)) {
    // Reading a pipe or a device would block or never end.
    ReportLine("Special file '%s' skipped!\n", ShownText(child).c_str());
  } else {
    const KeepVerdict verdict = l_Judge(listingFd, entry, stored);
    if (verdict == KeepVerdict::kUnchanged) {
      ++run->tally.filesUnchanged;
      return;
    }
    if (verdict == KeepVerdict::kTimeOnly) {
      // The store holds these bytes: only the time is sent.
      l_QueueRegistration(child, name, entry->storedDigest, st, place, run);
      return;
    }
    const PreparedContent content = l_TakeContent(listingFd, child, entry, run);
    if (content.ok) {
      l_QueueRegistration(child, name, content.digest, st, place, run,
                          PrivateContent{content.privatePath, content.contentPath, false});
      return;  // counted when registered
    }
    l_NotUploaded(run, child, l_FailureText(content.error));
    return;
  }
  ++run->tally.entriesNotUploaded;
}

// The entries of an open listing from the one being uploaded on, read as
// the walk needs them: at most a look-ahead's worth is held.
class ListingWindow {
 public:
  explicit ListingWindow(DIR* listing) : listing_(listing) {}

  // Serves the entries read ahead (tree_ahead.h) instead of the listing's.
  void UseReadAhead(std::vector<AheadEntry> entries) {
    for (AheadEntry& ahead : entries) {
      ListedEntry& entry = entries_.emplace_back();
      entry.rawName = std::move(ahead.rawName);
      entry.looked = true;
      entry.statOk = ahead.statOk;
      entry.st = ahead.st;
    }
    ended_ = true;
  }

  // Reads until the window holds `count` entries or the listing ends.
  void Fill(size_t count) {
    while (!ended_ && entries_.size() < count) {
      errno = 0;
      const dirent* entry = readdir(listing_);
      if (entry == nullptr) {
        error_ = errno;
        ended_ = true;
        return;
      }
      entries_.emplace_back().rawName = entry->d_name;
    }
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  ListedEntry& operator[](size_t i) { return entries_[i]; }
  void PopFront() { entries_.pop_front(); }
  // The error that ended the reading early, or 0.
  int error() const { return error_; }

 private:
  DIR* listing_;
  std::deque<ListedEntry> entries_;
  bool ended_ = false;
  int error_ = 0;
};

}  // namespace

void upload_all(const wchar_t* path, const DirIds& place, UploadRun* run, bool followLink) {
  const std::wstring dir(path);
  if (dir.size() > kMaxListedPathLength) {
    ReportLine("Path '%s' too long, len=%d(should be %d)!\n", ShownText(dir).c_str(),
               static_cast<int>(dir.size()), static_cast<int>(kPathCapacity));
    ++run->tally.entriesNotUploaded;
    return;
  }
  NoteProgressDirectory(dir);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  const int fd = open(NarrowText(dir).c_str(), flags);
  DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    ReportLine("Invalid hfind for '%s', err=%u\n", ShownText(l_ChildPath(dir, L"*")).c_str(),
               WinErrorFromErrno(err));
    ++run->tally.entriesNotUploaded;
    return;
  }
  ListingWindow window(listing);
  const int listingFd = dirfd(listing);
  std::vector<AheadEntry> readAhead;
  if (run->treeAhead != nullptr && run->treeAhead->Take(NarrowText(dir), &readAhead)) {
    window.UseReadAhead(std::move(readAhead));
  }
  // A run that continues into the store (/k) compares with what it holds.
  StoredFiles storedFiles;
  const StoredFiles* stored = nullptr;
  if (g_UploaderSettings.keep != KeepMode::kNone) {
    l_ListStoredFiles(place, &storedFiles, run);
    stored = &storedFiles;
  }
  TakenNames takenNames;
  // The files a few entries ahead are prepared while this entry is uploaded.
  // They are handed over in batches, half the look-ahead at a time; `looked`
  // counts the window's entries (from the first) already considered.
  size_t looked = 0;
  for (;;) {
    if (run->preparer != nullptr && looked <= kPrepareAhead / 2) {
      window.Fill(kPrepareAhead);
      if (looked < window.size()) {
        for (; looked < window.size(); ++looked) {
          l_SubmitAhead(listingFd, dir, &window[looked], run, stored, &takenNames);
        }
        run->preparer->Start();
      }
    } else {
      window.Fill(1);
    }
    if (window.empty()) break;
    l_UploadEntry(listingFd, dir, &window[0], place, run, stored, &takenNames);
    window.PopFront();
    if (looked > 0) --looked;
  }
  const int listingError = window.error();
  if (listingError != 0) {
    ReportLine("Invalid hfind for '%s', err=%u\n", ShownText(l_ChildPath(dir, L"*")).c_str(),
               WinErrorFromErrno(listingError));
    ++run->tally.entriesNotUploaded;
  }
  closedir(listing);
  // Listings fetched ahead for store directories the local tree does not
  // have are not needed any more.
  for (const auto& entry : storedFiles.dirs) run->listingsAhead.erase({entry.second.dir_id, entry.second.grp_id});
}

UploadTally upload_root(const wchar_t* inputDirectory, int32_t targetDirId, int32_t targetGroupId,
                        const wchar_t* finishDirectory, TreeAhead* treeAhead) {
  UploadRun run;
  run.treeAhead = treeAhead;
  run.finishDirectory = finishDirectory;
  run.finishLength = std::wcslen(finishDirectory);
  if (run.finishLength > kMaxFinishDirectoryLength) {
    ReportLine("Finish directory '%s' too long, len=%d(should be at most %d)!\n",
               ShownText(finishDirectory).c_str(), static_cast<int>(run.finishLength),
               static_cast<int>(kMaxFinishDirectoryLength));
    return run.tally;
  }
  std::wstring topName;
  if (!l_TopName(inputDirectory, &topName)) {
    ReportLine("No name for the top directory of '%s'!\n", ShownText(inputDirectory).c_str());
    return run.tally;
  }
  if (!l_ChkCharInName(topName.c_str())) return run.tally;

  DirIds top{};
  // With /k an existing top directory is continued into: it is looked for
  // in a listing of where it would be made, before making it and again
  // after a failed creation (whose reply may have been lost).
  const bool keep = g_UploaderSettings.keep != KeepMode::kNone;
  auto findOrMake = [&](const DirIds& place, auto make) {
    return (keep && l_FindCreatedDirectory(place, topName, &top) == Found::kThere) || make() == 0 ||
           (keep && l_FindCreatedDirectory(place, topName, &top) == Found::kThere);
  };
  if (targetDirId == -1 && targetGroupId == -1) {
    if (!findOrMake(DirIds{0, 0}, [&] { return req_create_oneway_root(topName.c_str(), &top); })) {
      ReportLine("Create oneway dir for '%s' failure!\n", ShownText(inputDirectory).c_str());
      return run.tally;
    }
  } else {
    const DirIds target{targetDirId, targetGroupId};  // widened with their sign
    if (!findOrMake(target, [&] { return req_create_directory(target, topName.c_str(), &top); })) {
      ReportLine("Create normal dir for '%s' failure!\n", ShownText(inputDirectory).c_str());
      return run.tally;
    }
  }
  run.tally.topCreated = true;
  std::unique_ptr<ContentPreparer> preparer;
  try {
    preparer = std::make_unique<ContentPreparer>(run.finishDirectory, run.finishLength);
  } catch (const std::system_error&) {
    // No second thread: every file is prepared in turn.
  }
  run.preparer = preparer.get();
  StartProgress(g_UploaderSettings.traceOn);
  upload_all(inputDirectory, top, &run, true);
  l_FlushRegistrations(&run, false);
  // The directories an outage kept from being made, and what is below them.
  run.retryingDirectories = true;
  for (const DeferredDirectory& dir : std::vector<DeferredDirectory>(std::move(run.deferredDirectories))) {
    l_UploadDirectory(dir.path, dir.name, dir.place, &run, nullptr);
  }
  l_FlushRegistrations(&run, false);
  // What an outage left open, once more now that the walk is over.
  run.pending = std::move(run.deferred);
  l_FlushRegistrations(&run, true);
  StopProgress();
  preparer.reset();
  return run.tally;
}

int UploadExitCode(const UploadTally& tally) {
  if (!tally.topCreated) return kExitRunFailed;
  return tally.entriesNotUploaded == 0 && tally.filesOutcomeUnknown == 0 ? kExitUploaded : kExitIncomplete;
}
