/*
 * Serves a file tree from a map of full paths to nodes, through a table of callbacks that return 0
 * or a negated Windows error code (CreateFile may also return a positive 183). A successful open
 * hangs a heap-allocated MemoryOpen on info->Context; writes mark it, Cleanup copies the content
 * of a marked open to the committed map, and CloseFile frees it. The callbacks that touch the tree
 * and the MemoryDrive methods share one mutex, which is not recursive, so a helper called under it
 * must not lock it again.
 */
#include "platform/dokan/testing/memory_drive.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/dokan/drive_path.h"

namespace {

MemoryDrive gDrive;

// State of one open, owned by info->Context from the opening call until CloseFile.
struct MemoryOpen {
  bool written = false;
  std::string orphan;  // the content of an open whose name was deleted
};

// The parent of "\a\b" is "\a", and that of "\a" is the root. The root comes out as its own
// parent, so a caller that lists children has to leave it out.
std::wstring ParentOf(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  if (slash == 0 || slash == std::wstring::npos) return L"\\";
  return path.substr(0, slash);
}

// Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// Call with gDrive.lock held, since it appends to the shared list.
void Log(const std::string& line) { gDrive.calls.push_back(line); }

// A name "errNNN" makes the opening call fail with Windows error NNN.
int InjectedError(const std::wstring& path) {
  // "err5" gives -5. A bare "err" is too short, and "error" parses to 0, so neither makes the call
  // fail.
  std::wstring name = NameOf(path);
  if (name.rfind(L"err", 0) != 0 || name.size() < 4) return 0;
  return -static_cast<int>(std::wcstol(name.c_str() + 3, nullptr, 10));
}

// The checks run in order: injected error, colon in the path, disposition against existence,
// parent. Context is set after all of them, so a failed open leaves nothing to free, though its
// call line is already recorded.
int CreateFileOp(LPCWSTR fileName, DWORD access, DWORD, DWORD disposition, DWORD,
                 PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  std::wstring path = fileName;
  Log("CreateFile " + Narrow(path) + " disp=" + std::to_string(disposition) +
      " access=" + std::to_string(access) + " append=" + std::to_string(info->WriteToEndOfFile));
  if (int injected = InjectedError(path)) return injected;
  if (path.find(L':') != std::wstring::npos) return -123;
  auto found = gDrive.nodes.find(path);
  bool exists = found != gDrive.nodes.end();
  // Set before the disposition is judged, so the flag is raised even when CREATE_NEW then fails
  // with -183.
  if (exists && found->second.isDirectory) info->IsDirectory = 1;
  int result = 0;
  switch (disposition) {
    case CREATE_NEW:
      if (exists) return -183;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // A positive 183 is no failure: the open goes on and the result only reports that the node
      // was there before.
      if (exists) result = 183;
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (!exists) return -2;
      break;
    default:
      return -87;
  }
  if (!exists) {
    // Only the creating dispositions get here with a missing node. The parent must already be a
    // directory; missing levels are not made.
    auto parent = gDrive.nodes.find(ParentOf(path));
    if (parent == gDrive.nodes.end() || !parent->second.isDirectory) return -3;
    gDrive.nodes[path] = MemoryNode{};
  } else if (!found->second.isDirectory &&
             (disposition == TRUNCATE_EXISTING || disposition == CREATE_ALWAYS)) {
    // OPEN_ALWAYS keeps the old data. Emptying a file does not mark the open as written, so by
    // itself it commits nothing at Cleanup.
    found->second.data.clear();
  }
  info->Context = reinterpret_cast<ULONG64>(new MemoryOpen());
  return result;
}

int OpenDirectoryOp(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("OpenDirectory " + Narrow(fileName));
  auto found = gDrive.nodes.find(fileName);
  // A missing node and a node that is a file both give -3.
  if (found == gDrive.nodes.end() || !found->second.isDirectory) return -3;
  info->Context = reinterpret_cast<ULONG64>(new MemoryOpen());
  return 0;
}

int CreateDirectoryOp(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  std::wstring path = fileName;
  Log("CreateDirectory " + Narrow(path) + " dir=" + std::to_string(info->IsDirectory));
  if (gDrive.nodes.count(path)) return -183;
  auto parent = gDrive.nodes.find(ParentOf(path));
  if (parent == gDrive.nodes.end() || !parent->second.isDirectory) return -3;
  gDrive.nodes[path] = MemoryNode{true, "", {}};
  info->Context = reinterpret_cast<ULONG64>(new MemoryOpen());
  return 0;
}

int CleanupOp(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("Cleanup " + Narrow(fileName));
  auto* open = reinterpret_cast<MemoryOpen*>(info->Context);
  // The mark is cleared after the copy, so a second Cleanup with no write in between registers
  // nothing.
  if (open != nullptr && open->written) {
    auto found = gDrive.nodes.find(fileName);
    // An empty node takes the deleted name, and its empty data is what goes to committed;
    // open->orphan is not consulted.
    if (found == gDrive.nodes.end()) {
      // A registering drive would create the name again here.
      gDrive.nodes[fileName] = MemoryNode{};
      found = gDrive.nodes.find(fileName);
    }
    gDrive.committed[fileName] = found->second.data;
    open->written = false;
  }
  return 0;
}

int CloseFileOp(LPCWSTR fileName, PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("CloseFile " + Narrow(fileName));
  // Deleting a null pointer does nothing, and zeroing Context afterwards keeps a repeated close
  // from freeing the object twice.
  delete reinterpret_cast<MemoryOpen*>(info->Context);
  info->Context = 0;
  return 0;
}

int ReadFileOp(LPCWSTR fileName, LPVOID buffer, DWORD size, LPDWORD got, LONGLONG offset,
               PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  auto found = gDrive.nodes.find(fileName);
  auto* open = reinterpret_cast<MemoryOpen*>(info->Context);
  // The content is found by name on each call. Once the name is gone the open's own buffer serves
  // instead, so Context must be set by then. Reads and writes leave no call line.
  const std::string& data = found == gDrive.nodes.end() ? open->orphan : found->second.data;
  // Clamping makes a read at or past the end succeed with 0 bytes. With 10 bytes of data, offset 8
  // and size 4 give start 8 and count 2.
  size_t start = std::min<size_t>(static_cast<size_t>(offset), data.size());
  size_t count = std::min<size_t>(size, data.size() - start);
  std::memcpy(buffer, data.data() + start, count);
  *got = static_cast<DWORD>(count);
  return 0;
}

int WriteFileOp(LPCWSTR fileName, LPCVOID buffer, DWORD size, LPDWORD put, LONGLONG offset,
                PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  auto found = gDrive.nodes.find(fileName);
  auto* open = reinterpret_cast<MemoryOpen*>(info->Context);
  std::string& data = found == gDrive.nodes.end() ? open->orphan : found->second.data;
  // WriteToEndOfFile overrides the offset with the size at this moment. It is read under the lock,
  // so appends from several threads do not overlap.
  size_t start = info->WriteToEndOfFile ? data.size() : static_cast<size_t>(offset);
  // A write beyond the end fills the gap with zeros: 3 bytes of data, offset 5 and size 2 give 7
  // bytes, of which bytes 3 and 4 are zero.
  if (data.size() < start + size) data.resize(start + size);
  std::memcpy(data.data() + start, buffer, size);
  *put = size;
  open->written = true;
  return 0;
}

// Shared by GetFileInformation and FindFiles, so that both describe a node alike. The path "\ro"
// is reported read-only by its name alone.
void FillRecord(const std::wstring& path, const MemoryNode& node, DWORD* attributes, DWORD* high,
                DWORD* low, FILETIME* written) {
  *attributes = node.isDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (path == L"\\ro") *attributes = FILE_ATTRIBUTE_READONLY;
  *high = static_cast<DWORD>(node.data.size() >> 32);
  *low = static_cast<DWORD>(node.data.size());
  *written = node.written;
}

int GetFileInformationOp(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION out,
                         PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("GetFileInformation " + Narrow(fileName));
  auto found = gDrive.nodes.find(fileName);
  auto* open = reinterpret_cast<MemoryOpen*>(info->Context);
  MemoryNode orphan;
  // An open whose name was deleted can still be described, as a plain file with the size of its
  // orphan buffer; without an open it is not found.
  if (found == gDrive.nodes.end() && open == nullptr) return -2;
  if (found == gDrive.nodes.end()) orphan.data = open->orphan;
  FillRecord(fileName, found == gDrive.nodes.end() ? orphan : found->second, &out->dwFileAttributes, &out->nFileSizeHigh,
             &out->nFileSizeLow, &out->ftLastWriteTime);
  out->ftLastAccessTime = out->ftCreationTime = out->ftLastWriteTime;
  return 0;
}

int FindFilesOp(LPCWSTR pathName, PFillFindData fill, PDOKAN_FILE_INFO info) {
  // The entries are collected under the lock and handed out after its release. A fill that led
  // back into the drive would deadlock otherwise.
  std::vector<WIN32_FIND_DATAW> entries;
  {
    std::lock_guard<std::mutex> guard(gDrive.lock);
    std::wstring path = pathName;
    Log("FindFiles " + Narrow(path));
    for (const auto& [child, node] : gDrive.nodes) {
      // Keeps direct children only; the root is its own parent and would list itself.
      if (child == L"\\" || ParentOf(child) != path) continue;
      WIN32_FIND_DATAW data{};
      FillRecord(child, node, &data.dwFileAttributes, &data.nFileSizeHigh, &data.nFileSizeLow,
                 &data.ftLastWriteTime);
      // data starts zeroed and at most MAX_PATH - 1 characters are copied, so the name stays
      // terminated.
      std::wcsncpy(data.cFileName, NameOf(child).c_str(), MAX_PATH - 1);
      entries.push_back(data);
    }
  }
  for (WIN32_FIND_DATAW& data : entries) fill(&data, info);
  return 0;
}

int SetFileAttributesOp(LPCWSTR fileName, DWORD attributes, PDOKAN_FILE_INFO) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  // The request is only recorded; later information calls do not reflect it.
  Log("SetFileAttributes " + Narrow(fileName) + " " + std::to_string(attributes));
  return 0;
}

int SetFileTimeOp(LPCWSTR fileName, const FILETIME*, const FILETIME*, const FILETIME* written,
                  PDOKAN_FILE_INFO) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("SetFileTime " + Narrow(fileName));
  auto found = gDrive.nodes.find(fileName);
  // Only the last write time is kept, and a missing node still counts as success.
  if (found != gDrive.nodes.end() && written != nullptr) found->second.written = *written;
  return 0;
}

int DeleteFileOp(LPCWSTR fileName, PDOKAN_FILE_INFO) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("DeleteFile " + Narrow(fileName));
  return gDrive.nodes.erase(fileName) ? 0 : -2;
}

// Like a store with a recycle bin: it deletes a directory whatever it holds.
int DeleteDirectoryOp(LPCWSTR fileName, PDOKAN_FILE_INFO) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  std::wstring path = fileName;
  Log("DeleteDirectory " + Narrow(path));
  if (!gDrive.nodes.count(path)) return -3;
  std::erase_if(gDrive.nodes, [&](const auto& entry) { return IsSameOrBelow(entry.first, path); });
  return 0;
}

int MoveFileOp(LPCWSTR existing, LPCWSTR newName, BOOL replace, PDOKAN_FILE_INFO) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  std::wstring from = existing;
  std::wstring to = newName;
  Log("MoveFile " + Narrow(from) + " " + Narrow(to) + " replace=" + std::to_string(replace));
  if (!gDrive.nodes.count(from)) return -2;
  if (!gDrive.nodes.count(ParentOf(to))) return -3;
  if (gDrive.nodes.count(to) && !replace) return -183;
  // Moved nodes wait in a second map, so that the loop cannot meet one again under its new path.
  // Each keeps its tail: moving "\a" to "\b" turns "\a\x" into "\b\x".
  std::map<std::wstring, MemoryNode> moved;
  for (auto it = gDrive.nodes.begin(); it != gDrive.nodes.end();) {
    if (IsSameOrBelow(it->first, from)) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = gDrive.nodes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, node] : moved) gDrive.nodes[path] = node;
  return 0;
}

int SetEndOfFileOp(LPCWSTR fileName, LONGLONG length, PDOKAN_FILE_INFO info) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("SetEndOfFile " + Narrow(fileName) + " " + std::to_string(length));
  auto found = gDrive.nodes.find(fileName);
  // Goes by name only: unlike a write, it does not fall back to the orphan buffer.
  if (found == gDrive.nodes.end()) return -2;
  found->second.data.resize(static_cast<size_t>(length));
  // A change of length counts as a write, so Cleanup commits it. Context must hold an open here.
  reinterpret_cast<MemoryOpen*>(info->Context)->written = true;
  return 0;
}

// The three figures differ, so a test can notice when two of them are swapped.
int GetDiskFreeSpaceOp(PULONGLONG available, PULONGLONG total, PULONGLONG totalFree,
                       PDOKAN_FILE_INFO) {
  *available = 10ULL << 30;
  *total = 13ULL << 30;
  *totalFree = 11ULL << 30;
  return 0;
}

int GetVolumeInformationOp(LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD longestName, LPDWORD flags, LPWSTR systemName,
                           DWORD systemNameSize, PDOKAN_FILE_INFO) {
  // Half of each size serves as the character limit. wcsncpy adds no terminator when the limit is
  // reached, so the halves must exceed 6 and 17 characters.
  std::wcsncpy(volumeName, L"MEMORY", volumeNameSize / 2);
  std::wcsncpy(systemName, L"Memory FileSystem", systemNameSize / 2);
  *serial = 0x19831116;
  *longestName = 200;
  *flags = 0;
  return 0;
}

int UnmountOp(PDOKAN_FILE_INFO) {
  std::lock_guard<std::mutex> guard(gDrive.lock);
  Log("Unmount");
  return 0;
}

}  // namespace

// Replaces a node already there, makes no parents and records no call.
void MemoryDrive::Put(const std::wstring& path, bool isDirectory, const std::string& data) {
  std::lock_guard<std::mutex> guard(lock);
  nodes[path] = MemoryNode{isDirectory, data, {}};
}

bool MemoryDrive::Has(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(lock);
  return nodes.count(path) != 0;
}

std::string MemoryDrive::DataOf(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = nodes.find(path);
  // The marker tells a missing node from an empty file, which gives an empty string.
  return found == nodes.end() ? std::string("<missing>") : found->second.data;
}

std::vector<std::string> MemoryDrive::CallsSnapshot() {
  std::lock_guard<std::mutex> guard(lock);
  // Returns a copy made under the lock, so a test can read it while worker threads go on adding
  // lines.
  return calls;
}

void MemoryDrive::ClearCalls() {
  std::lock_guard<std::mutex> guard(lock);
  calls.clear();
}

MemoryDrive& TheMemoryDrive() { return gDrive; }

DOKAN_OPERATIONS MemoryDriveOperations() {
  // Value-initialised, so operations not assigned below stay null.
  DOKAN_OPERATIONS ops{};
  ops.CreateFile = CreateFileOp;
  ops.OpenDirectory = OpenDirectoryOp;
  ops.CreateDirectory = CreateDirectoryOp;
  ops.Cleanup = CleanupOp;
  ops.CloseFile = CloseFileOp;
  ops.ReadFile = ReadFileOp;
  ops.WriteFile = WriteFileOp;
  ops.GetFileInformation = GetFileInformationOp;
  ops.FindFiles = FindFilesOp;
  ops.SetFileAttributes = SetFileAttributesOp;
  ops.SetFileTime = SetFileTimeOp;
  ops.DeleteFile = DeleteFileOp;
  ops.DeleteDirectory = DeleteDirectoryOp;
  ops.MoveFile = MoveFileOp;
  ops.SetEndOfFile = SetEndOfFileOp;
  ops.GetDiskFreeSpace = GetDiskFreeSpaceOp;
  ops.GetVolumeInformation = GetVolumeInformationOp;
  ops.Unmount = UnmountOp;
  return ops;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  // Text that cannot be converted still yields a call line, with this marker in place of the path.
  if (!Utf8FromWide(text.data(), text.size(), &out)) return "<not text>";
  return out;
}
