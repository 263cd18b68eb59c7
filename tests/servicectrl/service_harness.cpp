/*
 * Starts programs for the tests, talks to them over Unix sockets and reads their traces from /proc
 * and from record files. Launch does the fork and exec for both RunProgram, which collects the
 * output of a finished program, and BackgroundProcess, which keeps a pid until it is reaped.
 * WaitFor is the polling loop under the child waits and the service start. ServiceSandbox ties
 * these together: its constructor lays out the directories and binds the notification socket
 * before a service can be started, and its destructor has to kill processes before the directory
 * with their records disappears.
 */
#include "service_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace servicetest {

namespace {

// The structure starts zero-filled and at most size - 1 bytes are copied, so sun_path keeps its
// terminating zero whatever the length of the path.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// The pointers lead into the strings of texts, so that vector must stay alive and unchanged until
// execve has read them. The closing null pointer is what ends an argv or envp array.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Any number above 2 that the child does not use otherwise would do. A server that inherited it
// would count four open descriptors instead of three in its record.
constexpr int kHandedDownDescriptor = 9;

// fork + exec with stdout/stderr to files; the child never returns.
pid_t Launch(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& environment, const std::string& outPath,
             const std::string& errPath, int asUser) {
  // Argument and environment arrays are built before the fork, so the child does not have to
  // allocate memory between fork and execve. The program path itself becomes argv[0].
  std::vector<std::string> argvTexts = {program};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = environment;
  std::vector<char*> argv = CStrings(argvTexts);
  std::vector<char*> envp = CStrings(envTexts);
  pid_t pid = fork();
  // The parent leaves here with the child's pid, and so does a failed fork with -1, which callers
  // have to check.
  if (pid != 0) return pid;
  // The files are opened before the user is changed, because the other user may not create files
  // in the test's directory. Close-on-exec drops these descriptors at execve, while the copies
  // made by dup2 do not carry the flag and stay open as 0, 1 and 2.
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // _exit skips the exit handlers and stream buffers inherited from the test process, which would
  // otherwise run or be flushed a second time. The codes 125, 126 and 127 tell a failed user
  // change, failed redirection and failed execve apart.
  if (out < 0 || err < 0 || in < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // One descriptor handed down without close-on-exec, as a service manager
  // may pass them: the service must not pass it on to the servers.
  dup2(in, kHandedDownDescriptor);
  // The group goes first: after setuid to an ordinary user the process would no longer be allowed
  // to change its group.
  if (asUser >= 0 && (setgid(static_cast<gid_t>(asUser)) != 0 || setuid(static_cast<uid_t>(asUser)) != 0)) {
    _exit(125);
  }
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Exit code, or -1 when the process did not end normally in time.
int WaitForChild(pid_t pid, std::chrono::milliseconds limit, bool* reaped) {
  // reaped is set only once waitpid has collected the child. While it stays false the pid still
  // belongs to the caller, who must kill and reap it; once true, the pid may be reused and must
  // not be signalled.
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  *reaped = true;
  // A child ended by a signal also gives -1, but with reaped set, which separates it from a
  // timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Yields the last path component, so "/tmp/x/bin/NimboraVSService" becomes "NimboraVSService". The
// result is empty when the link cannot be read, for instance because the process has ended.
std::string ExecutableNameOf(const std::string& pid) {
  char buffer[4096];
  std::string link = "/proc/" + pid + "/exe";
  ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (length <= 0) return {};
  std::string target(buffer, static_cast<size_t>(length));
  return target.substr(target.rfind('/') + 1);
}

// State letter and parent of a process from /proc/PID/stat.
bool StatOf(pid_t pid, char* state, pid_t* parent) {
  std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or parentheses, so parsing
  // starts after the last one. In "12 (a b) S 7" it is at index 7, the text from index 9 is "S 7",
  // and that gives state S and parent 7.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  long ppid = 0;
  fields >> *state >> ppid;
  *parent = static_cast<pid_t>(ppid);
  return !fields.fail();
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/nsc.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made != nullptr) {
    path_ = made;
    // mkdtemp creates the directory with mode 0700. Programs run as another user through asUser
    // need to pass through it to reach their executable.
    chmod(made, 0755);
  }
}

// The error_code overload keeps a failed removal from throwing out of the destructor. An empty
// path means that no directory was made.
TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// A real copy is needed because /proc/PID/exe names the file a symbolic link leads to, and the
// recorded server names come from there. copy_file throws when copying fails.
void CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

// Plain reads: a file of /proc whose process ends between the open and the
// read fails with ESRCH, which a stream buffer would throw.
std::string ReadWholeFile(const std::string& path) {
  // A file that cannot be opened gives the same empty string as an empty one; after a read error
  // the part read so far is returned.
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool PathExists(const std::string& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0;
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The limit bounds the polling, not the time spent inside condition.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The list is built from scratch instead of copying the test's own environment, so a NOTIFY_SOCKET
// set for the test runner does not reach the child.
std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, int asUser,
                         std::chrono::milliseconds limit) {
  // Output goes to files and not pipes, so a program that writes a lot cannot block on a full pipe
  // while nobody reads. The directory vanishes on return, after both files have been read.
  TempDir output;
  std::string outPath = output.path() + "/out";
  std::string errPath = output.path() + "/err";
  ProgramResult result;
  pid_t pid = Launch(program, args, environment, outPath, errPath, asUser);
  if (pid < 0) return result;
  bool reaped = false;
  result.exitCode = WaitForChild(pid, limit, &reaped);
  // On a timeout the program is killed and reaped before its files are read, so the result holds
  // what it wrote until then, with exitCode still -1.
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  result.out = ReadWholeFile(outPath);
  result.err = ReadWholeFile(errPath);
  return result;
}

// bind creates the socket file, so this object must exist before the service sends to it. On
// failure fd_ becomes -1 and NextReport returns nothing at once.
NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = AddressOf(path);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> NotifySocket::NextReport(std::chrono::milliseconds limit) {
  pollfd watched{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&watched, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buffer[4096];
  ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
  if (got < 0) return std::nullopt;
  // A datagram socket keeps message boundaries, so one recv yields one whole report, and reports
  // sent earlier wait in the queue in order.
  return std::string(buffer, static_cast<size_t>(got));
}

// Splits at the first '=', so "A=b=c" gives key A with value "b=c". Lines without '=' are skipped
// and a repeated key keeps its last value. ReadRecords uses the same format for record files.
std::map<std::string, std::string> ParseReport(const std::string& report) {
  std::map<std::string, std::string> values;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment,
                                     const std::string& outputPrefix) {
  pid_ = Launch(program, args, environment, outputPrefix + ".out", outputPrefix + ".err", -1);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The exit code can be collected once; a later call returns -1, since the pid is already reaped.
int BackgroundProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return -1;
  return WaitForChild(pid_, limit, &reaped_);
}

PipeClient::PipeClient(const std::string& socketPath) {
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address = AddressOf(socketPath);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

PipeClient::~PipeClient() {
  if (fd_ >= 0) close(fd_);
}

// MSG_NOSIGNAL turns a connection closed by the service into a false result; without it SIGPIPE
// would end the whole test program.
bool PipeClient::Send(const std::string& message) {
  return fd_ >= 0 && send(fd_, message.data(), message.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(message.size());
}

std::optional<std::string> PipeClient::Receive(std::chrono::milliseconds limit) {
  pollfd watched{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&watched, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buffer[4096];
  ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(got));
}

// Peeking leaves a waiting message in place for Receive. Such a message makes the result false
// even if the service has closed behind it, so expected replies must be received first.
bool PipeClient::WaitForEndOfFile(std::chrono::milliseconds limit) {
  pollfd watched{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// poll returns 0 only when the time runs out; a message and a hang-up both make it return 1.
bool PipeClient::StaysOpenAndSilent(std::chrono::milliseconds duration) {
  pollfd watched{fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&watched, 1, static_cast<int>(duration.count())) == 0;
}

std::vector<ProcessInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcessInfo> children;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return children;
  while (dirent* entry = readdir(processes)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are not plain numbers and are passed over. A process
    // that ends during the scan makes StatOf fail and is left out.
    if (*end != '\0' || pid <= 0) continue;
    char state = 0;
    pid_t ppid = 0;
    if (!StatOf(static_cast<pid_t>(pid), &state, &ppid) || ppid != parent || state == 'Z') continue;
    children.push_back({static_cast<pid_t>(pid), ExecutableNameOf(entry->d_name)});
  }
  closedir(processes);
  return children;
}

size_t CountNamed(const std::vector<ProcessInfo>& processes, const std::string& exeName) {
  size_t count = 0;
  for (const ProcessInfo& process : processes) count += process.exeName == exeName ? 1 : 0;
  return count;
}

// A zombie keeps its /proc entry until it is reaped, so the state letter has to be checked as
// well.
bool IsAliveNotZombie(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return StatOf(pid, &state, &parent) && state != 'Z' && state != 'X';
}

std::vector<Record> ReadRecords(const std::string& directory) {
  std::vector<Record> records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    // A ".partial" file may be half written, and a ".pipe" file holds messages heard on the pipe
    // instead of process data. A missing directory yields no records because the iterator reports
    // through error.
    if (name.find(".partial") != std::string::npos || name.find(".pipe") != std::string::npos) {
      continue;
    }
    records.push_back(ParseReport(ReadWholeFile(entry.path().string())));
  }
  return records;
}

void KillRecordedProcesses(const std::string& directory) {
  for (const Record& record : ReadRecords(directory)) {
    auto pid = record.find("pid");
    auto exe = record.find("exe");
    if (pid == record.end() || exe == record.end()) continue;
    pid_t value = static_cast<pid_t>(std::atol(pid->second.c_str()));
    // Only while the pid still belongs to the recorded program.
    if (value > 0 && ExecutableNameOf(pid->second) == exe->second) kill(value, SIGKILL);
  }
}

ServiceSandbox::ServiceSandbox() {
  for (const std::string& dir : {programDir(), unitDir(), recordDir()}) mkdir(dir.c_str(), 0755);
  CopyExecutable(NIMBORA_SERVICECTRL_PATH, servicePath());
  CopyExecutable(NIMBORA_RECORDER_PATH, programDir() + "/NimboraVSService");
  CopyExecutable(NIMBORA_RECORDER_PATH, programDir() + "/NimboraWSService");
  notify_ = std::make_unique<NotifySocket>(root() + "/notify");
}

// The children are looked up while the service still lives, since they get another parent once it
// is gone. This also catches servers that have not written a record yet. Servers left over from an
// already stopped service are then found through their records, before root_ removes the
// directory.
ServiceSandbox::~ServiceSandbox() {
  if (service_) {
    for (const ProcessInfo& child : ChildrenOf(service_->pid())) kill(child.pid, SIGKILL);
  }
  service_.reset();
  KillRecordedProcesses(recordDir());
}

// Extra entries are appended and do not replace an earlier entry of the same name.
std::vector<std::string> ServiceSandbox::Environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> environment = BaseEnvironment();
  environment.push_back("NIMBORA_UNIT_DIR=" + unitDir());
  environment.push_back("NIMBORA_PIPE_DIR=" + pipeDir());
  environment.push_back("NIMBORA_TEST_RECORD_DIR=" + recordDir());
  environment.push_back("NOTIFY_SOCKET=" + notify_->path());
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

BackgroundProcess& ServiceSandbox::StartService(const std::vector<std::string>& extraEnvironment) {
  service_ = std::make_unique<BackgroundProcess>(servicePath(), std::vector<std::string>{},
                                                 Environment(extraEnvironment), root() + "/service");
  // Each try opens a connection and drops it again without sending. The status reports are not
  // read here, so they stay queued for the test.
  WaitFor([this] { return PipeClient(pipePath()).connected(); });
  return *service_;
}

// Success needs both the whole message sent and the connection closed by the service within the
// default limit; a failed connect makes Send return false.
bool ServiceSandbox::SendCommand(const std::string& message) {
  PipeClient client(pipePath());
  return client.Send(message) && client.WaitForEndOfFile();
}

}  // namespace servicetest
