// Test harness for the service controller's end-to-end tests: a temporary
// program directory holding copies of the real NimboraServiceCtrl and of the
// recording server under the supervised servers' names, the service run with
// NOTIFY_SOCKET pointing at a socket of the test, control-pipe clients, and
// a look at the processes the service started.
//
// Every wait is bounded. Processes started by a test are found through their
// records (or as children of the service) and killed by pid when the test
// ends; nothing else is ever signalled. Single-threaded use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace servicetest {

using namespace std::chrono_literals;

constexpr char kPipeFileName[] =
    "myNimboraSrvCtrl-21081504-b94e1fad-762c-417f-8fad-8f0f32ab256c-namedpipe";

// A directory under /tmp (short, so socket paths fit), removed with its
// content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void CopyExecutable(const std::string& from, const std::string& to);
std::string ReadWholeFile(const std::string& path);
bool PathExists(const std::string& path);

// Polls condition every 10 ms until it holds or the time is up.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms);

struct ProgramResult {
  int exitCode = -1;  // -1: did not exit normally in time
  std::string out;
  std::string err;
};

// Runs a program to its end with exactly the given environment. asUser, when
// not negative, is the uid (and gid) the program runs as.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, int asUser = -1,
                         std::chrono::milliseconds limit = 10000ms);

// The environment variables a child needs besides its own settings (PATH and
// the sanitizers' options).
std::vector<std::string> BaseEnvironment();

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // The next report, or nothing when none arrives in time.
  std::optional<std::string> NextReport(std::chrono::milliseconds limit = 5000ms);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// KEY=VALUE lines of a notification as a map.
std::map<std::string, std::string> ParseReport(const std::string& report);

// A process started in the background (the service), killed if still running
// at the end.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& outputPrefix);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Exit code after a normal end, or -1 when it did not end in time (or was
  // ended by a signal).
  int WaitForExit(std::chrono::milliseconds limit = 10000ms);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// One connection to the control pipe.
class PipeClient {
 public:
  explicit PipeClient(const std::string& socketPath);
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& message);
  // The next message; nothing on end of file or when none arrives in time.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = 5000ms);
  // True when the service closed the connection within the time.
  bool WaitForEndOfFile(std::chrono::milliseconds limit = 5000ms);
  // True when the connection is still open and silent for the whole time.
  bool StaysOpenAndSilent(std::chrono::milliseconds duration = 300ms);

 private:
  int fd_ = -1;
};

struct ProcessInfo {
  pid_t pid;
  std::string exeName;
};

// Living (not zombie) children of a process.
std::vector<ProcessInfo> ChildrenOf(pid_t parent);
size_t CountNamed(const std::vector<ProcessInfo>& processes, const std::string& exeName);
bool IsAliveNotZombie(pid_t pid);

using Record = std::map<std::string, std::string>;
// Every complete record "<exe>.<pid>" in the directory.
std::vector<Record> ReadRecords(const std::string& directory);
// SIGKILL to every recorded process that is still running.
void KillRecordedProcesses(const std::string& directory);

// A program directory with the real service controller and the recording
// server as NimboraVSService and NimboraWSService, plus the directories the
// service uses (units, pipe, records) and its notification socket.
class ServiceSandbox {
 public:
  ServiceSandbox();
  ~ServiceSandbox();
  std::string programDir() const { return root_.path() + "/bin"; }
  std::string servicePath() const { return programDir() + "/NimboraServiceCtrl"; }
  std::string unitDir() const { return root_.path() + "/units"; }
  std::string pipeDir() const { return root_.path() + "/pipe"; }
  std::string recordDir() const { return root_.path() + "/records"; }
  std::string pipePath() const { return pipeDir() + "/" + kPipeFileName; }
  std::string root() const { return root_.path(); }
  // The service's environment; extra entries are appended.
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;
  NotifySocket& notify() { return *notify_; }

  // Starts the service as the service manager would and waits until it
  // reports running and its pipe accepts connections.
  BackgroundProcess& StartService(const std::vector<std::string>& extraEnvironment = {});
  BackgroundProcess& service() { return *service_; }
  // Sends one message on a new connection and waits until the service closed
  // it (the message has been handled).
  bool SendCommand(const std::string& message);

 private:
  TempDir root_;
  std::unique_ptr<NotifySocket> notify_;
  std::unique_ptr<BackgroundProcess> service_;
};

}  // namespace servicetest
