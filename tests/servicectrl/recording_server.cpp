// A stand-in for a supervised server: records how it was started, then
// either waits to be killed or registers on the control pipe and waits for
// "quit". Copied by the tests under the servers' names.
//
// Environment:
//   NIMBORA_TEST_RECORD_DIR  where the record "<exe name>.<pid>" is written
//   NIMBORA_TEST_REGISTER    when set, register as {"here":"<exe name>"} and
//                            record what the pipe delivers
//   NIMBORA_PIPE_DIR         the control pipe's directory
// The process ends by itself after 60 s at the latest, so nothing outlives a
// failed test for long.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);
constexpr char kPipeFileName[] =
    "myNimboraSrvCtrl-21081504-b94e1fad-762c-417f-8fad-8f0f32ab256c-namedpipe";

std::string ReadLink(const char* path) {
  char buffer[PATH_MAX];
  ssize_t length = readlink(path, buffer, sizeof(buffer) - 1);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

std::string StatusField(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

// Field 22 of /proc/self/stat: the start time in clock ticks since boot.
std::string StartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  return field;
}

int OpenFileDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

std::string Record(int argc, char** argv, const std::string& exeName) {
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  std::ostringstream record;
  record << "pid=" << getpid() << "\n";
  record << "ppid=" << getppid() << "\n";
  record << "start=" << StartTime() << "\n";
  record << "exe=" << exeName << "\n";
  record << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) record << "argv" << i << "=" << argv[i] << "\n";
  record << "cwd=" << cwd << "\n";
  record << "sigblk=" << StatusField("SigBlk") << "\n";
  record << "sigign=" << StatusField("SigIgn") << "\n";
  record << "fds=" << OpenFileDescriptors() << "\n";
  return record.str();
}

// Registers and returns what arrives: the messages, then "eof".
std::string RegisterAndListen(const std::string& exeName) {
  const char* pipeDir = std::getenv("NIMBORA_PIPE_DIR");
  if (pipeDir == nullptr) return "no pipe directory\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s", pipeDir, kPipeFileName);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return "connect failed\n";
  }
  std::string hello = "{\"here\":\"" + exeName + "\"}";
  send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  std::string heard;
  char buffer[2048];
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    heard += "message=" + std::string(buffer, static_cast<size_t>(got)) + "\n";
  }
  close(fd);
  return heard + "eof\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string exePath = ReadLink("/proc/self/exe");
  std::string exeName = exePath.substr(exePath.rfind('/') + 1);
  const char* recordDir = std::getenv("NIMBORA_TEST_RECORD_DIR");
  if (recordDir == nullptr) return 2;
  std::string recordPath = std::string(recordDir) + "/" + exeName + "." + std::to_string(getpid());
  WriteFileAtomically(recordPath, Record(argc, argv, exeName));

  if (std::getenv("NIMBORA_TEST_REGISTER") != nullptr) {
    std::string heard = RegisterAndListen(exeName);
    WriteFileAtomically(recordPath + ".pipe", heard);
    return 0;
  }
  std::this_thread::sleep_for(kLifetime);
  return 0;
}
