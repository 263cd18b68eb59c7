/*
 * Keeps two tables in step under g_openFilesLock: g_openFiles holds each record by number until
 * its last open ends or it is forgotten, and g_openFilePaths finds the linked ones by path.
 * Acquire and release count opens, while unlink and rename change only the path side, so an open
 * keeps its record whatever happens to the name. The directory functions remember where a file
 * was, stamped with an id session, so that ids from an earlier session are not taken as current
 * until confirmed.
 */
#include "svr_src/open_file.h"

#include <vector>

#include "svr_src/drive_globals.h"
#include "svr_src/path_names.h"

namespace {

// Takes the record out of the table and, when it is still the linked record
// of its path, out of the path index. Caller holds g_openFilesLock.
void ForgetLocked(const OpenFilePtr& file) {
  g_openFiles.erase(file->number);
  auto found = g_openFilePaths.find(file->path);
  // An unlinked record keeps its old path text, which may by now be the key of a newer file's
  // record. Erasing by path alone would drop that newer record from the index.
  if (found != g_openFilePaths.end() && found->second == file) g_openFilePaths.erase(found);
}

}  // namespace

OpenFilePtr AcquireOpenFile(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  auto found = g_openFilePaths.find(path);
  if (found != g_openFilePaths.end()) {
    ++found->second->opens;
    return found->second;
  }
  auto file = std::make_shared<OpenFile>();
  file->number = ++g_lastOpenFileNumber;
  file->path = path;
  file->opens = 1;
  g_openFiles.emplace(file->number, file);
  g_openFilePaths.emplace(path, file);
  return file;
}

bool ReleaseOpenFile(const OpenFilePtr& file) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  // The count drops and the record leaves the tables under one lock, so no AcquireOpenFile can
  // pick up a record whose last open has just ended.
  if (--file->opens > 0) return false;
  ForgetLocked(file);
  return true;
}

OpenFilePtr FindOpenFile(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  auto found = g_openFilePaths.find(path);
  return found == g_openFilePaths.end() ? nullptr : found->second;
}

std::wstring OpenFilePath(const OpenFile& file) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  return file.path;
}

int OpenFileOpens(const OpenFile& file) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  return file.opens;
}

bool IsOpenFileUnlinked(const OpenFile& file) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  return file.unlinked;
}

void UnlinkOpenFile(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  auto found = g_openFilePaths.find(path);
  if (found == g_openFilePaths.end()) return;
  found->second->unlinked = true;
  g_openFilePaths.erase(found);
}

void MoveOpenFiles(const std::wstring& from, const std::wstring& to) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  // Entries are taken out first and put back after the walk, so a re-keyed entry is never met
  // again by the same loop.
  std::vector<OpenFilePtr> moved;
  for (auto it = g_openFilePaths.begin(); it != g_openFilePaths.end();) {
    if (IsSameOrBelowCaseless(it->first, from)) {
      moved.push_back(it->second);
      it = g_openFilePaths.erase(it);
    } else {
      ++it;
    }
  }
  for (const OpenFilePtr& file : moved) {
    // Equal length means the record is at from itself. Files further down stay in the same
    // directory, so their remembered ids still hold.
    if (file->path.size() == from.size()) file->directory.reset();
    // With from \a and to \b, \a\x.txt keeps its tail \x.txt and becomes \b\x.txt.
    file->path = to + file->path.substr(from.size());
    g_openFilePaths[file->path] = file;
  }
}

void NoteOpenFileDirectory(OpenFile& file, const std::wstring& path) {
  FileIds ids;
  uint64_t session = 0;
  if (!LookupCurrentFileIds(path.c_str(), &ids, &session)) return;
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  // The ids were looked up before the lock was taken, so a rename or unlink may have come between;
  // they are stored only if the record still has that path.
  if (file.unlinked || !EqualsCaseless(file.path.c_str(), path.c_str())) return;
  file.directory = SessionIds<DirIds>{DirIds{ids.pdir_id, ids.grp_id}, session};
  file.idInDirectory = ids.file_id;
}

bool OpenFileDirectory(const OpenFile& file, DirIds* ids) {
  const uint64_t session = CurrentIdSession();
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  if (!file.directory || file.directory->session != session) return false;
  *ids = file.directory->ids;
  return true;
}

bool EarlierOpenFileDirectory(const OpenFile& file, DirIds* ids, int64_t* fileId, std::wstring* name) {
  const uint64_t session = CurrentIdSession();
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  if (!file.directory || file.directory->session == session || file.unlinked || file.idInDirectory == 0) {
    return false;
  }
  *ids = file.directory->ids;
  *fileId = file.idInDirectory;
  *name = SplitParent(file.path.c_str()).name;
  return true;
}

void ConfirmOpenFileDirectory(OpenFile& file, const DirIds& ids) {
  const uint64_t session = CurrentIdSession();
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  // The ids are compared again because the remembered directory may have changed since the caller
  // read it.
  if (file.directory && file.directory->ids == ids) file.directory->session = session;
}

size_t OpenFileCount() {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  return g_openFiles.size();
}

std::vector<OpenFilePtr> OpenFilesIn(const std::wstring& directory) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  std::vector<OpenFilePtr> files;
  for (const auto& [path, file] : g_openFilePaths) {
    if (EqualsCaseless(SplitParent(path.c_str()).parent.c_str(), directory.c_str())) {
      files.push_back(file);
    }
  }
  return files;
}

void ForgetOpenFile(const OpenFilePtr& file) {
  std::lock_guard<std::mutex> guard(g_openFilesLock);
  // Opens may remain; a later ReleaseOpenFile still counts down, and its second removal finds
  // nothing to erase.
  ForgetLocked(file);
}
