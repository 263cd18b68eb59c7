#include "paxload/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "mybase/sha1.h"
#include "paxload/console_text.h"
#include "paxload/content_copy.h"
#include "paxload/content_preparer.h"
#include "paxload/name_rules.h"
#include "mybase/debuglog.h"
#include "paxload/uploader_settings.h"
#include "platform/winerror.h"

namespace {

// How many entries ahead of the one being uploaded the walk hands files to
// the preparing thread.
constexpr size_t kPrepareAhead = 64;
// How many file registrations go to the server together.
constexpr size_t kRegisterTogether = 32;

// Sends the queued registrations together. A content file this run created
// for a registration that failed is removed at the end of the run unless
// another registration of the run uses it: one that was there before may
// serve other entries.
void l_FlushRegistrations(UploadRun* run) {
  if (run->pending.empty()) return;
  std::vector<FileUpdate> files;
  for (const PendingRegistration& pending : run->pending) files.push_back(pending.file);
  std::vector<int> results;
  req_update_files(files, &results);
  for (size_t i = 0; i < run->pending.size(); ++i) {
    const PendingRegistration& pending = run->pending[i];
    if (results[i] == 0) {
      run->contentsUsed.insert(pending.contentPath);
      ++run->tally.filesUploaded;
      continue;
    }
    DebugLogW("upload_all", 146, L"Upload file '%ls' failure", pending.file.name.c_str());
    if (pending.created) run->createdUnused.push_back(pending.contentPath);
    ++run->tally.entriesNotUploaded;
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

void l_UploadDirectory(const std::wstring& path, const std::wstring& name, const DirIds& place,
                       UploadRun* run) {
  l_FlushRegistrations(run);  // the requests keep the walk's order
  DirIds child{};
  if (req_create_directory(place, name.c_str(), &child) != 0) {
    ++run->tally.entriesNotUploaded;  // the sub-tree is not visited
    return;
  }
  ++run->tally.directoriesCreated;
  upload_all(path.c_str(), child, run, false);
}

// One entry of an open listing as the walk sees it: its name, its state
// when it was looked at, and the ticket of its content when that is being
// prepared ahead.
struct ListedEntry {
  std::string rawName;
  bool looked = false;  // the state below was read
  bool statOk = false;
  struct stat st {};
  bool submitted = false;
  uint64_t ticket = 0;
};

// Reads the state of an entry once.
void l_Look(int listingFd, ListedEntry* entry) {
  if (entry->looked) return;
  entry->looked = true;
  entry->statOk = fstatat(listingFd, entry->rawName.c_str(), &entry->st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Hands an entry to the preparing thread when the walk will register it as a
// file: a regular file whose name the store takes.
void l_SubmitAhead(int listingFd, const std::wstring& dir, ListedEntry* entry, UploadRun* run) {
  std::wstring name;
  if (!WideText(entry->rawName.c_str(), &name) || l_JudgeName(name.c_str(), dir.size()) != NameVerdict::kTaken) {
    return;
  }
  l_Look(listingFd, entry);
  if (!entry->statOk || !S_ISREG(entry->st.st_mode)) return;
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

// Queues the registration of a file whose content is in place; the queue is
// sent when it is full and before any other request.
void l_QueueRegistration(const std::wstring& name, const PreparedContent& content, int64_t size,
                         const DirIds& place, UploadRun* run) {
  PendingRegistration& pending = run->pending.emplace_back();
  pending.file.parent = place;
  pending.file.name = name;
  pending.file.size = size;
  std::memcpy(pending.file.digest, content.digest, sizeof pending.file.digest);
  pending.contentPath = content.contentPath;
  pending.created = content.created;
  if (run->pending.size() >= kRegisterTogether) l_FlushRegistrations(run);
}

void l_UploadEntry(int listingFd, const std::wstring& path, ListedEntry* entry, const DirIds& place,
                   UploadRun* run) {
  std::wstring name;
  if (!WideText(entry->rawName.c_str(), &name)) {
    std::fprintf(stderr, "Name of an entry in '%s' is not UTF-8, entry skipped!\n",
                 NarrowText(path).c_str());
    ++run->tally.entriesNotUploaded;
    return;
  }
  if (name == L"." || name == L"..") return;
  if (l_Neglect(name.c_str(), path.size())) {
    ++run->tally.entriesNotUploaded;
    return;
  }
  const std::wstring child = l_ChildPath(path, name);
  DebugLogW("upload_all", 114, L"first='%ls'\n", child.c_str());

  l_Look(listingFd, entry);
  if (!entry->statOk) {
    DebugLogW("upload_all", 135, L"Sha1 computaton for '%ls' failure\n", child.c_str());
    ++run->tally.entriesNotUploaded;
    return;
  }
  const struct stat& st = entry->st;
  if (S_ISDIR(st.st_mode)) {
    l_UploadDirectory(child, name, place, run);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    // Following a link could publish files outside the tree the user chose.
    std::fprintf(stderr, "Symbolic link '%s' skipped!\n", NarrowText(child).c_str());
  } else if (!S_ISREG(st.st_mode)) {
    // Reading a pipe or a device would block or never end.
    std::fprintf(stderr, "Special file '%s' skipped!\n", NarrowText(child).c_str());
  } else {
    const PreparedContent content = l_TakeContent(listingFd, child, entry, run);
    if (content.ok) {
      l_QueueRegistration(name, content, st.st_size, place, run);
      return;  // counted when registered
    }
  }
  ++run->tally.entriesNotUploaded;
}

// Reads the names of a listing whole. Returns 0, or the error that ended
// the reading early (the names read so far are kept).
int l_ReadListing(DIR* listing, std::vector<ListedEntry>* entries) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) return errno;
    entries->push_back(ListedEntry{});
    entries->back().rawName = entry->d_name;
  }
}

// Removes the content files this run created that no registration of this
// run came to use.
void l_RemoveUnusedContents(UploadRun* run) {
  for (const std::wstring& contentPath : run->createdUnused) {
    if (run->contentsUsed.count(contentPath) == 0) unlink(NarrowText(contentPath).c_str());
  }
  run->createdUnused.clear();
}

}  // namespace

void upload_all(const wchar_t* path, const DirIds& place, UploadRun* run, bool followLink) {
  const std::wstring dir(path);
  if (dir.size() > kMaxListedPathLength) {
    std::fprintf(stderr, "Path '%s' too long, len=%d(should be %d)!\n", NarrowText(dir).c_str(),
                 static_cast<int>(dir.size()), static_cast<int>(kPathCapacity));
    ++run->tally.entriesNotUploaded;
    return;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  const int fd = open(NarrowText(dir).c_str(), flags);
  DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "Invalid hfind for '%s', err=%u\n", NarrowText(l_ChildPath(dir, L"*")).c_str(),
                 WinErrorFromErrno(err));
    ++run->tally.entriesNotUploaded;
    return;
  }
  std::vector<ListedEntry> entries;
  const int listingError = l_ReadListing(listing, &entries);
  const int listingFd = dirfd(listing);
  // The files a few entries ahead are prepared while this entry is uploaded.
  // They are handed over in batches, half the look-ahead at a time.
  size_t ahead = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (run->preparer != nullptr && ahead < entries.size() && ahead <= i + kPrepareAhead / 2) {
      for (; ahead < entries.size() && ahead < i + kPrepareAhead; ++ahead) {
        l_SubmitAhead(listingFd, dir, &entries[ahead], run);
      }
      run->preparer->Start();
    }
    l_UploadEntry(listingFd, dir, &entries[i], place, run);
  }
  if (listingError != 0) {
    std::fprintf(stderr, "Invalid hfind for '%s', err=%u\n", NarrowText(l_ChildPath(dir, L"*")).c_str(),
                 WinErrorFromErrno(listingError));
    ++run->tally.entriesNotUploaded;
  }
  closedir(listing);
}

UploadTally upload_root(const wchar_t* inputDirectory, int32_t targetDirId, int32_t targetGroupId,
                        const wchar_t* finishDirectory) {
  UploadRun run;
  run.finishDirectory = finishDirectory;
  run.finishLength = std::wcslen(finishDirectory);
  if (run.finishLength > kMaxFinishDirectoryLength) {
    std::fprintf(stderr, "Finish directory '%s' too long, len=%d(should be at most %d)!\n",
                 NarrowText(finishDirectory).c_str(), static_cast<int>(run.finishLength),
                 static_cast<int>(kMaxFinishDirectoryLength));
    return run.tally;
  }
  std::wstring topName;
  if (!l_TopName(inputDirectory, &topName)) {
    std::fprintf(stderr, "No name for the top directory of '%s'!\n", NarrowText(inputDirectory).c_str());
    return run.tally;
  }
  if (!l_ChkCharInName(topName.c_str())) return run.tally;

  DirIds top{};
  if (targetDirId == -1 && targetGroupId == -1) {
    if (req_create_oneway_root(topName.c_str(), &top) != 0) {
      std::fprintf(stderr, "Create oneway dir for '%s' failure!\n", NarrowText(inputDirectory).c_str());
      return run.tally;
    }
  } else {
    const DirIds target{targetDirId, targetGroupId};  // widened with their sign
    if (req_create_directory(target, topName.c_str(), &top) != 0) {
      std::fprintf(stderr, "Create normal dir for '%s' failure!\n", NarrowText(inputDirectory).c_str());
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
  upload_all(inputDirectory, top, &run, true);
  l_FlushRegistrations(&run);
  preparer.reset();
  l_RemoveUnusedContents(&run);
  return run.tally;
}

int UploadExitCode(const UploadTally& tally) {
  if (!tally.topCreated) return kExitRunFailed;
  return tally.entriesNotUploaded == 0 ? kExitUploaded : kExitIncomplete;
}
