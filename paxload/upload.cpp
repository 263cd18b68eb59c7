#include "paxload/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "mybase/sha1.h"
#include "paxload/console_text.h"
#include "paxload/content_copy.h"
#include "paxload/name_rules.h"
#include "mybase/debuglog.h"
#include "paxload/uploader_settings.h"
#include "platform/winerror.h"

namespace {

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
  DirIds child{};
  if (req_create_directory(place, name.c_str(), &child) != 0) {
    ++run->tally.entriesNotUploaded;  // the sub-tree is not visited
    return;
  }
  ++run->tally.directoriesCreated;
  upload_all(path.c_str(), child, run, false);
}

// Hash, place the content, register. Returns whether the file was uploaded.
bool l_UploadFile(const std::wstring& path, const std::wstring& name, const struct stat& listed,
                  const DirIds& place, UploadRun* run) {
  const LocalFileStamp stamp = StampFromStat(listed);
  uint8_t digest[kSha1DigestSize];
  struct stat after;
  // The digest is only the file's when the file did not change while hashed.
  if (!HashFile(path.c_str(), digest, nullptr) ||
      lstat(NarrowText(path).c_str(), &after) != 0 || !SameFileState(StampFromStat(after), stamp)) {
    DebugLogW("upload_all", 135, L"Sha1 computaton for '%ls' failure\n", path.c_str());
    return false;
  }
  std::wstring contentPath;
  l_ContentPath(run->finishDirectory, digest, &contentPath);  // fits: checked before the walk
  bool created = false;
  if (!l_Copy2Finish(path.c_str(), contentPath.c_str(), run->finishLength, stamp, &created)) {
    return false;
  }
  FileIds registered{};
  if (req_update_file(place, name.c_str(), stamp.size, digest, &registered) != 0) {
    DebugLogW("upload_all", 146, L"Upload file '%ls' failure", name.c_str());
    // A content file that was there before may serve other entries: only the
    // one this run created goes.
    if (created) unlink(NarrowText(contentPath).c_str());
    return false;
  }
  return true;
}

void l_UploadEntry(int listingFd, const std::wstring& path, const char* rawName, const DirIds& place,
                   UploadRun* run) {
  std::wstring name;
  if (!WideText(rawName, &name)) {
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

  struct stat st;
  if (fstatat(listingFd, rawName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    DebugLogW("upload_all", 135, L"Sha1 computaton for '%ls' failure\n", child.c_str());
    ++run->tally.entriesNotUploaded;
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    l_UploadDirectory(child, name, place, run);
    return;
  }
  bool uploaded = false;
  if (S_ISLNK(st.st_mode)) {
    // Following a link could publish files outside the tree the user chose.
    std::fprintf(stderr, "Symbolic link '%s' skipped!\n", NarrowText(child).c_str());
  } else if (!S_ISREG(st.st_mode)) {
    // Reading a pipe or a device would block or never end.
    std::fprintf(stderr, "Special file '%s' skipped!\n", NarrowText(child).c_str());
  } else {
    uploaded = l_UploadFile(child, name, st, place, run);
  }
  if (uploaded) {
    ++run->tally.filesUploaded;
  } else {
    ++run->tally.entriesNotUploaded;
  }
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
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        std::fprintf(stderr, "Invalid hfind for '%s', err=%u\n",
                     NarrowText(l_ChildPath(dir, L"*")).c_str(), WinErrorFromErrno(errno));
        ++run->tally.entriesNotUploaded;
      }
      break;
    }
    l_UploadEntry(dirfd(listing), dir, entry->d_name, place, run);
  }
  closedir(listing);
}

UploadTally upload_root(const wchar_t* inputDirectory, int32_t targetDirId, int32_t targetGroupId,
                        const wchar_t* finishDirectory) {
  UploadRun run{finishDirectory, std::wcslen(finishDirectory), UploadTally{}};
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
  upload_all(inputDirectory, top, &run, true);
  return run.tally;
}

int UploadExitCode(const UploadTally& tally) {
  if (!tally.topCreated) return kExitRunFailed;
  return tally.entriesNotUploaded == 0 ? kExitUploaded : kExitIncomplete;
}
