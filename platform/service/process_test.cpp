/*
 * Tests starting and killing with real processes: copies of sleep under unique names serve as
 * targets, and their state is read from /proc. The fixture keeps the copies in a temporary
 * directory and ends and reaps any that remain. The kill tests read exit statuses through waitpid,
 * so they start their targets directly, because StartDetachedProcess makes the system discard the
 * statuses of children.
 */
#include "platform/service/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/winerror.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for up to 5 seconds, so tests wait only as long as needed. The condition is
// checked at least once.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A /proc file read with plain calls: when its process ends between the open
// and the read, the read fails with ESRCH, which a stream buffer would throw.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

char StateOf(pid_t pid) {
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses and may itself contain spaces or ")", so
  // the last one is sought. In "12 (a) b) S 1" the state is two characters after it: S. A process
  // that has gone gives '\0'.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Children of this process in the zombie state.
int ZombieChildren() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = ReadProcFile((entry.path() / "stat").string());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name come the state and then the parent's process id, which limits the
    // count to this process's own children.
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    if (parent == getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/npr.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      // A target the test has already reaped makes kill fail, so waitpid is called just for those
      // still to be collected.
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);  // no zombie left for later tests
    }
    std::filesystem::remove_all(dir_);
  }
  // A copy of sleep under a name no other process on the machine has,
  // running for a minute. Started directly, so the test can reap it.
  pid_t StartSleeper(const std::string& name) {
    // The name may contain a subdirectory, which must already exist for the copy to succeed.
    std::string path = dir_ + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path);
    char arg0[] = "sleeper";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    return pid;
  }
  std::string UniqueName(const std::string& stem) const {
    // The last six characters of dir_ are the random part mkdtemp filled in, so two runs do not
    // share a name.
    return stem + "-" + std::to_string(getpid()) + "-" + dir_.substr(dir_.size() - 6);
  }
  std::string dir_;
  std::vector<pid_t> started_;
};

// Only the file at the path counts: the same name in another directory, a
// prefix, or another case is another program.
TEST_F(ProcessTest, KillMatchesOnlyTheExecutableAtThePath) {
  std::string name = UniqueName("NscKillTarget");
  pid_t target = StartSleeper(name);
  std::filesystem::create_directory(dir_ + "/elsewhere");
  pid_t namesake = StartSleeper("elsewhere/" + name);
  pid_t other = StartSleeper(name + "x");
  ASSERT_TRUE(WaitFor([&] {
    // State S shows that each copy is running and has gone to sleep, so the kills below do not
    // meet a process still starting.
    return StateOf(target) == 'S' && StateOf(namesake) == 'S' && StateOf(other) == 'S';
  }));

  std::string shouted = name;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: one character short, upper case, the bare file name, an empty path, and a path that
  // leads to the same file but is spelled differently. Paths are compared as text, so even the
  // last must not match.
  const std::string cases[] = {dir_ + "/" + name.substr(0, name.size() - 1), dir_ + "/" + shouted, name, "",
                               dir_ + "/./" + name};
  for (const std::string& path : cases) EXPECT_EQ(KillProcessesByExecutable(path), 0) << path;
  EXPECT_EQ(KillProcessesByExecutable(dir_ + "/" + name), 1);
  int status = 0;
  ASSERT_EQ(waitpid(target, &status, 0), target);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // With WNOHANG a result of 0 means the child exists and has not ended.
  EXPECT_EQ(waitpid(namesake, &status, WNOHANG), 0) << "a file of the same name elsewhere is another program";
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "a longer name is another program";
}

TEST_F(ProcessTest, KillFindsAProcessWhoseFileWasDeleted) {
  std::string name = UniqueName("NscDeleted");
  pid_t target = StartSleeper(name);
  ASSERT_TRUE(WaitFor([&] { return StateOf(target) == 'S'; }));
  // Linux lets a running program's file be removed; the process goes on, and its exe link gains
  // the deleted mark that the match has to strip.
  std::filesystem::remove(dir_ + "/" + name);
  EXPECT_EQ(KillProcessesByExecutable(dir_ + "/" + name), 1);
  int status = 0;
  ASSERT_EQ(waitpid(target, &status, 0), target);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(ProcessTest, StartReportsAMissingProgramAndLeavesNoZombies) {
  EXPECT_FALSE(StartDetachedProcess(dir_ + "/absent", "runbyservice"));
  // The error reaches the caller from posix_spawn itself, although the failure happens while the
  // child is being set up.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(StartDetachedProcess("", "runbyservice"));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(StartDetachedProcess("/bin/true", "runbyservice"));
  // Started processes are never waited for, yet none lingers once ended.
  std::this_thread::sleep_for(200ms);
  // The pause above matters: a count of zero straight after the starts might only mean that the
  // children had not ended yet.
  EXPECT_TRUE(WaitFor([] { return ZombieChildren() == 0; }));
}

TEST(ProgramFilePathTest, IsTheRunningTestProgram) {
  std::string path = ProgramFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // The expected name is that of the test binary, so renaming the binary means changing it here
  // too.
  EXPECT_EQ(std::filesystem::path(path).filename().string(), "platform_service_process_test");
}

}  // namespace
