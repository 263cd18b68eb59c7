/*
 * Starts programs without waiting for them and kills processes by the path of their executable. A
 * start first makes the kernel reap children, then spawns with clean signal state and only the
 * standard descriptors. A kill walks /proc, takes the numeric entries as process ids and compares
 * each one's exe link with the wanted path.
 */
#include "platform/service/process.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/winerror.h"

extern char** environ;

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

void ReapChildrenAutomatically() {
  static std::once_flag once;
  // The setting is process-wide: afterwards a wait for any child finds no exit status to collect.
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
  });
}

bool ReadLink(const std::string& path, std::string* target) {
  char buffer[PATH_MAX];
  ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
  // readlink neither terminates the text nor reports a cut, so a completely filled buffer is
  // treated as a failure.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) return false;
  target->assign(buffer, static_cast<size_t>(length));
  return true;
}

// The path of a process's executable, without the marker the kernel appends
// when that file was deleted or replaced.
bool ExecutablePath(const char* pid, std::string* path) {
  if (!ReadLink(std::string("/proc/") + pid + "/exe", path)) return false;
  const size_t suffixLength = sizeof(kDeletedSuffix) - 1;
  // "/opt/a (deleted)" becomes "/opt/a", so a program replaced on disk is still matched by its
  // path.
  if (path->size() > suffixLength &&
      path->compare(path->size() - suffixLength, suffixLength, kDeletedSuffix) == 0) {
    path->resize(path->size() - suffixLength);
  }
  return true;
}

bool IsProcessId(const char* name, pid_t* pid) {
  if (name[0] == '\0') return false;
  char* end = nullptr;
  long value = std::strtol(name, &end, 10);
  // "12" passes; "self", "12x" and "0" do not. The upper bound keeps the cast to pid_t exact.
  if (*end != '\0' || value <= 0 || value > INT_MAX) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

std::string ProgramFilePath() {
  std::string path;
  if (!ReadLink("/proc/self/exe", &path)) {
    SetLastError(WinErrorFromErrno(errno));
    return {};
  }
  return path;
}

bool StartDetachedProcess(const std::string& programPath, const char* commandLine) {
  if (commandLine == nullptr || programPath.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ReapChildrenAutomatically();

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec keeps blocked and ignored signals, so without these settings the child would start
  // with SIGCHLD ignored and the caller's mask.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Descriptors this process inherited without close-on-exec stay here too.
  posix_spawn_file_actions_t fileActions;
  if (posix_spawn_file_actions_init(&fileActions) != 0) {
    posix_spawnattr_destroy(&attributes);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  posix_spawn_file_actions_addclosefrom_np(&fileActions, STDERR_FILENO + 1);

  // argv needs writable characters, hence the copy. The line is not split: "a b" arrives as one
  // argument, argv[0].
  std::string argument = commandLine;
  char* argv[] = {argument.data(), nullptr};
  pid_t child = 0;
  int result = posix_spawn(&child, programPath.c_str(), &fileActions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&fileActions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    // posix_spawn returns the error number; errno is not the source here.
    SetLastError(WinErrorFromErrno(result));
    return false;
  }
  return true;
}

int KillProcessesByExecutable(const std::string& programPath) {
  // The exe links are absolute, so a relative path could not match.
  if (programPath.empty() || programPath[0] != '/') return 0;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) {
    SetLastError(WinErrorFromErrno(errno));
    return 0;
  }
  const pid_t self = getpid();
  int signalled = 0;
  while (dirent* entry = readdir(processes)) {
    pid_t pid;
    std::string path;
    if (!IsProcessId(entry->d_name, &pid) || pid == self) continue;
    if (!ExecutablePath(entry->d_name, &path) || path != programPath) continue;
    if (kill(pid, SIGKILL) == 0) ++signalled;
  }
  closedir(processes);
  return signalled;
}
