// mount.nimbora: the helper that mount(8) runs for "mount -t nimbora" and
// fstab lines of type nimbora. It translates the options (mount_options.h),
// reads the password from the credentials file (credentials.h), starts the
// drive `nimbora` in a session of its own with the password in its
// environment, and returns once the mount is there, or reports why not.
//
//   mount.nimbora SERVER:PORT DIR [-sfnv] [-o OPTIONS] [-t nimbora]
//   mount.nimbora -V | --version | -h | --help
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mybase/program_version.h"
#include "packaging/mount_helper/credentials.h"
#include "packaging/mount_helper/mount_options.h"

namespace {

// Exit codes of mount(8) helpers.
constexpr int kExitUsage = 1;
constexpr int kExitMountFailed = 32;

// How long the drive may take to log in and mount, in 50 ms steps.
constexpr int kMountWaitSteps = 1200;

void PrintUsage(FILE* stream) {
  std::fputs(
      "usage: mount.nimbora SERVER:PORT DIRECTORY [-sfnv] [-o OPTIONS]\n"
      "Mounts a Nimbora store with the drive `nimbora`; normally run by mount -t nimbora.\n"
      "Options (-o, comma-separated):\n"
      "  user=NAME          the account (default: the credentials file's username=, else the drive's default)\n"
      "  credentials=FILE   file with password=SECRET (and username=NAME); mode 0600, yours or root's\n"
      "  finish=DIR         the shared finish directory (default /var/lib/nimbora/finish)\n"
      "  temp=DIR           the drive's temporary directory (default /var/lib/nimbora/tmp)\n"
      "  threads=N          the drive's threads, 0 to 10\n"
      "  log=FILE           the drive's output (default TEMP/nimbora-mount.log)\n"
      "Ignored: _netdev, auto, noauto, nofail, defaults, rw, x-systemd.* and the generic mount flags.\n"
      "A password is never accepted on the command line.\n"
      "  -s  sloppy: ignore unknown options   -f  fake: check and show, do not mount\n"
      "  -n  (accepted, nothing to do)        -v  verbose: show the drive's command line\n"
      "  -V, --version   print the version    -h, --help   this text\n",
      stream);
}

struct Invocation {
  MountRequest request;
  bool fake = false;
  bool verbose = false;
};

bool ParseArguments(int argc, char** argv, Invocation* call, std::string* error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "-o" || arg == "-t" || arg == "-N") {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      std::string value = argv[++i];
      if (arg == "-o") {
        call->request.options += (call->request.options.empty() ? "" : ",") + value;
      } else if (arg == "-N") {
        *error = "mounting in another namespace (-N) is not supported";
        return false;
      }
      continue;
    }
    if (arg.rfind("-o", 0) == 0) {
      call->request.options += (call->request.options.empty() ? "" : ",") + arg.substr(2);
      continue;
    }
    if (arg.rfind("-t", 0) == 0) continue;
    for (size_t k = 1; k < arg.size(); ++k) {
      switch (arg[k]) {
        case 's': call->request.sloppy = true; break;
        case 'f': call->fake = true; break;
        case 'v': call->verbose = true; break;
        case 'n': break;
        default:
          *error = "unknown switch '" + arg + "'";
          return false;
      }
    }
  }
  if (positional.size() != 2) {
    *error = "expected SERVER:PORT and a mount directory";
    return false;
  }
  call->request.source = positional[0];
  call->request.mount_point = positional[1];
  return true;
}

// The mount point as /proc/self/mountinfo writes it (octal escapes).
std::string EscapeMountPath(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char code[5];
      std::snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
      escaped += code;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The number of mounts at the path (the fifth field of mountinfo): read
// from the kernel's table, never by touching the mount, which may not answer.
int CountMountsAt(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  const std::string wanted = EscapeMountPath(path);
  std::string line;
  int count = 0;
  while (std::getline(table, line)) {
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    size_t end = line.find(' ', start);
    if (line.compare(start, end - start, wanted) == 0) ++count;
  }
  return count;
}

// The drive beside this program (a build directory), else the installed one.
std::string DriveProgram() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    std::string beside = dir + "nimbora";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return std::string(NIMBORA_INSTALL_BINDIR) + "/nimbora";
}

// What the drive wrote to the log since offset, at most the last 4 KiB.
std::string LogSince(const std::string& log_file, off_t offset) {
  std::ifstream log(log_file, std::ios::binary);
  log.seekg(offset);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (text.size() > 4096) text = "...\n" + text.substr(text.size() - 4096);
  return text;
}

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "mount.nimbora: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsVersionRequest(argc, argv) && std::strcmp(argv[1], "/v") != 0 && std::strcmp(argv[1], "/V") != 0) {
    PrintProgramVersion("mount.nimbora");
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    PrintUsage(stdout);
    return 0;
  }
  Invocation call;
  std::string error;
  if (!ParseArguments(argc, argv, &call, &error)) {
    std::fprintf(stderr, "mount.nimbora: %s\n", error.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  char resolved[PATH_MAX];
  struct stat info;
  if (realpath(call.request.mount_point.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return Fail(kExitUsage, "the mount point '" + call.request.mount_point + "' is not a directory");
  }
  call.request.mount_point = resolved;

  MountPlan plan;
  if (!PlanMount(call.request, &plan, &error)) return Fail(kExitUsage, error);
  Credentials credentials;
  if (!plan.credentials_file.empty()) {
    if (!ReadCredentials(plan.credentials_file, getuid(), &credentials, &error)) return Fail(kExitUsage, error);
    if (!plan.account_given && !credentials.username.empty()) {
      plan.drive_args.insert(plan.drive_args.end(), {"/u", credentials.username});
    }
  }
  const std::string drive = DriveProgram();
  if (call.verbose || call.fake) {
    std::string line = drive;
    for (const std::string& arg : plan.drive_args) line += " " + arg;
    std::printf("mount.nimbora: %s%s (output to %s)\n", line.c_str(),
                plan.credentials_file.empty() ? "" : " with the password from the credentials file",
                plan.log_file.c_str());
    std::fflush(stdout);
  }
  if (call.fake) return 0;

  const int mounts_before = CountMountsAt(call.request.mount_point);
  if (mounts_before > 0) return Fail(kExitMountFailed, call.request.mount_point + " is already a mount point");

  int log = open(plan.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) {
    return Fail(kExitMountFailed, "cannot open the log file " + plan.log_file + ": " + std::strerror(errno));
  }
  struct stat log_info;
  const off_t log_start = fstat(log, &log_info) == 0 ? log_info.st_size : 0;

  std::vector<char*> child_argv;
  child_argv.push_back(const_cast<char*>("nimbora"));
  for (std::string& arg : plan.drive_args) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return Fail(kExitMountFailed, std::string("cannot start the drive: ") + std::strerror(errno));
  if (pid == 0) {
    // A session of its own: no terminal's hang-up reaches the drive, which
    // would take it for its console closing and unmount.
    setsid();
    // Directories the drive makes in a shared finish directory stay writable
    // for its group (the server's sweep removes files from them).
    umask(002);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    if (!plan.credentials_file.empty()) setenv("NIMBORA_PASSWORD", credentials.password.c_str(), 1);
    execv(drive.c_str(), child_argv.data());
    dprintf(STDERR_FILENO, "mount.nimbora: cannot run %s: %s\n", drive.c_str(), std::strerror(errno));
    _exit(127);
  }
  close(log);
  credentials.password.assign(credentials.password.size(), '\0');

  for (int step = 0; step < kMountWaitSteps; ++step) {
    if (CountMountsAt(call.request.mount_point) > mounts_before) return 0;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::string why = WIFEXITED(status) ? "exited with code " + std::to_string(WEXITSTATUS(status))
                                          : "ended by signal " + std::to_string(WTERMSIG(status));
      std::string output = LogSince(plan.log_file, log_start);
      if (!output.empty()) std::fprintf(stderr, "%s", output.c_str());
      return Fail(kExitMountFailed, "the drive " + why + " before " + call.request.mount_point +
                                        " was mounted (its output is in " + plan.log_file + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  return Fail(kExitMountFailed, "the drive did not mount " + call.request.mount_point + " in time");
}
