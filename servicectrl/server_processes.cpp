/*
 * Turns server file names into executables in the current directory, then starts them or ends
 * their processes. Both paths get the directory from ProgramDirectory at each call, so the working
 * directory must be set before the first one. Starting checks the name before building a path from
 * it, while killing uses the given names only to decide whether to act and takes the paths from a
 * directory scan.
 */
#include "servicectrl/server_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>

#include "platform/service/process.h"
#include "platform/textcodec.h"
#include "servicectrl/control_protocol.h"

const std::vector<std::string> kDefaultServers = {"NimboraVSService.exe", "NimboraWSService.exe"};

namespace {

constexpr char kWebServerName[] = "nimborawsservice";
constexpr char kServerFileExtension[] = ".exe";
constexpr size_t kMaxPathChars = 260;  // 259 characters and a terminator

bool IsValidUtf8(const std::string& text) {
  // The text must come back from wide characters byte for byte; a name that changes on the way is
  // refused.
  std::wstring wide = Utf8ToWideString(text.data(), text.size());
  return WideToUtf8String(wide.data(), wide.size()) == text;
}

bool IsPlainFileName(const std::string& name) {
  // The explicit length 4 keeps the zero byte in the set; without it the string would end after
  // the colon.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

// "NAME.exe" names the executable NAME; a name without the extension is
// taken as it stands.
std::string ExecutableName(const std::string& fileName) {
  const std::string extension = kServerFileExtension;
  // The name must be longer than the extension, so "a.exe" gives "a" but ".exe" stays whole. The
  // comparison is case-sensitive, so "a.EXE" is also left as it is.
  if (fileName.size() > extension.size() &&
      fileName.compare(fileName.size() - extension.size(), extension.size(), extension) == 0) {
    return fileName.substr(0, fileName.size() - extension.size());
  }
  return fileName;
}

bool ProgramDirectory(std::string* directory) {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return false;
  *directory = buffer;
  // The limit counts wide characters, not bytes: 259 pass and 260 fail. The output is already
  // filled when this returns false, so callers must test the result.
  return Utf8ToWideString(buffer).size() < kMaxPathChars;
}

std::string AsciiLowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

void StartServers(const std::vector<std::string>& fileNames) {
  for (const std::string& fileName : fileNames) StartServer(fileName);
}

bool StartServer(const std::string& fileName) {
  std::string directory;
  if (!ProgramDirectory(&directory)) return false;
  if (!IsValidUtf8(fileName)) return false;
  std::string executable = ExecutableName(fileName);
  // Both forms are checked because stripping can produce a special name: "...exe" is plain, but
  // without its extension it becomes "..".
  if (!IsPlainFileName(executable) || !IsPlainFileName(fileName)) return false;
  return StartDetachedProcess(directory + "/" + executable, kStartMarker);
}

void KillServers(const std::vector<std::string>& names) {
  bool asked = false;
  for (const std::string& name : names) asked = asked || AsciiLowerCase(name) == kWebServerName;
  if (!asked) return;
  // Only the web server's own file in the program directory is ended: a
  // process of that name run from anywhere else is another program.
  std::string directory;
  if (!ProgramDirectory(&directory)) return;
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) return;
  std::vector<std::string> files;
  while (dirent* entry = readdir(entries)) {
    // File names here are case-sensitive, so several entries may match without regard to case;
    // each one's full path is collected.
    if (AsciiLowerCase(entry->d_name) == kWebServerName) files.push_back(directory + "/" + entry->d_name);
  }
  closedir(entries);
  for (const std::string& file : files) KillProcessesByExecutable(file);
}
