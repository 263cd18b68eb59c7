#include "servicectrl/server_processes.h"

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
  std::wstring wide = Utf8ToWideString(text.data(), text.size());
  return WideToUtf8String(wide.data(), wide.size()) == text;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

// "NAME.exe" names the executable NAME; a name without the extension is
// taken as it stands.
std::string ExecutableName(const std::string& fileName) {
  const std::string extension = kServerFileExtension;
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
  if (!IsPlainFileName(executable) || !IsPlainFileName(fileName)) return false;
  return StartDetachedProcess(directory + "/" + executable, kStartMarker);
}

void KillServers(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (AsciiLowerCase(name) != kWebServerName) continue;
    KillProcessesByImageName(name);
  }
}
