/*
 * Runs the version server's executable as a child process and prepares its store for tests.
 * Programs are launched through Spawn with output going to files, and WaitForExit reaps them.
 * Start learns the port by reading the server's output file until the "listening on" line is
 * complete. A positive pid_ means a child not yet reaped, so each path that reaps it resets pid_
 * to -1. The store is either a SQLite file in the data directory or, when database_ is set, a
 * PostgreSQL database, and it is edited directly only while the server is stopped.
 */
#include "tests/support/vserver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/postgres_cluster.h"

extern char** environ;

namespace nimbora_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartTimeoutMs = 20000;
// Also bounds the wait for a process to be reaped after SIGKILL.
constexpr int kStopTimeoutMs = 20000;
constexpr int kAdminTimeoutMs = 60000;

// The pointers borrow from texts, which must stay alive and unchanged while they are used. The
// null at the end is how posix_spawn finds the end of argv and of the environment.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Returns the child's pid, or -1 when it could not be started. A negative stdin_fd gives the child
// an empty input. Both output files are appended to, so a caller that wants just one run's output
// has to clear the file beforehand.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
            int stdin_fd, const std::string& stdout_file, const std::string& stderr_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string VServerExecutable() { return NIMBORA_VSERVER_PATH; }

// Polls every 5 ms and reaps the process. Nothing means it is still running at the deadline; a
// timeout of 0 checks once without sleeping. An end by signal gives 128 plus its number, so
// SIGKILL (9) gives 137. -1 also covers a pid that cannot be waited for, such as one already
// reaped.
std::optional<int> WaitForExit(pid_t pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The caller owns the returned pid and has to reap it, for example with WaitForExit.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& stdout_file, const std::string& stderr_file) {
  return Spawn(path, args, env, -1, stdout_file, stderr_file);
}

int RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& input, const std::string& stdout_file, const std::string& stderr_file,
               int timeout_ms) {
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
  // seeing the end of its input. The copy made by dup2 as its stdin does not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(path, args, env, pipe_fds[0], stdout_file, stderr_file);
  close(pipe_fds[0]);
  if (pid < 0) {
    close(pipe_fds[1]);
    return -1;
  }
  // A child that ends without reading its input would otherwise kill the test process with
  // SIGPIPE. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(pipe_fds[1], input.data(), input.size());
  // Gives the child end of file on its stdin; a program reading to the end would otherwise wait
  // until the time-out.
  close(pipe_fds[1]);
  std::optional<int> code = WaitForExit(pid, timeout_ms);
  if (!code) {
    kill(pid, SIGKILL);
    WaitForExit(pid, kStopTimeoutMs);
    return -1;
  }
  return *code;
}

VServerProcess::VServerProcess() : temp_("nimbora-vserver") {
  data_dir_ = temp_.Sub("data", true);
  finish_dir_ = temp_.Sub("finish", true);
}

VServerProcess::~VServerProcess() {
  if (pid_ > 0) Kill();
}

// Inherited variables that env_ also sets are dropped, so each of those names appears once, with
// the value from env_. A machine key set through env_ does reach the server, since env_ is added
// after the filter.
std::vector<std::string> VServerProcess::Environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // A key of the test's own surroundings must not leak into the server.
    if (name == "NIMBORA_MACHINE_KEY" || name == "NIMBORA_MACHINE_KEY_FILE" || env_.count(name)) continue;
    env.push_back(text);
  }
  for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> VServerProcess::StoreArgs() const {
  if (database_.empty()) return {"--data", data_dir_};
  return {"--database", database_};
}

int VServerProcess::RunAdmin(const std::vector<std::string>& args, const std::string& input, std::string* out) {
  std::vector<std::string> full = args;
  for (const std::string& arg : StoreArgs()) full.push_back(arg);
  std::string out_file = temp_.Sub("admin.out");
  // Spawn appends, so without this *out would also hold the output of earlier admin runs.
  unlink(out_file.c_str());
  int code = RunProgram(VServerExecutable(), full, Environment(), input, out_file, temp_.Sub("admin.err"),
                        kAdminTimeoutMs);
  if (out) *out = ReadFileBytes(out_file);
  return code;
}

bool VServerProcess::AddAccount(const std::string& name, const std::string& password) {
  return RunAdmin({"user", "add", name}, password + "\n") == 0;
}

bool VServerProcess::AddMachine(const std::string& uid, const std::string& account) {
  return RunAdmin({"machine", "add", uid, account}) == 0;
}

bool VServerProcess::Start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (pid_ > 0) {
    *error = "already running";
    return false;
  }
  std::string out_file = temp_.Sub("server.out");
  // Each start reads only its own lines: the file is emptied first, and the
  // earlier runs' output is kept aside for Log().
  std::string earlier = ReadFileBytes(out_file);
  if (!earlier.empty()) WriteFileBytes(temp_.Sub("server.out.earlier"), ReadFileBytes(temp_.Sub("server.out.earlier")) + earlier);
  WriteFileBytes(out_file, "");

  // After a successful start port_ holds the reported port, so a later start asks for that same
  // port again.
  std::vector<std::string> args = {"serve", "--listen", address_ + ":" + std::to_string(port_)};
  for (const std::string& arg : StoreArgs()) args.push_back(arg);
  args.push_back("--finish");
  args.push_back(finish_dir_);
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  pid_ = Spawn(VServerExecutable(), args, Environment(), -1, out_file, temp_.Sub("server.err"));
  if (pid_ < 0) {
    *error = "cannot start " + VServerExecutable();
    return false;
  }
  ++starts_;
  const std::string marker = "listening on " + address_ + ":";
  auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    std::string out = ReadFileBytes(out_file);
    size_t at = out.find(marker);
    // The newline shows that the number is complete: a read that catches "47" of "4711" would
    // otherwise yield the wrong port. stoi then stops at the first character that is not a digit.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
      return true;
    }
    // Checks once whether the server has ended, so a failed start is reported at once with its
    // exit code instead of after the full time-out.
    std::optional<int> ended = WaitForExit(pid_, 0);
    if (ended) {
      pid_ = -1;
      *error = "the server ended with code " + std::to_string(*ended) + ":\n" + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  *error = "the server did not report its port in time:\n" + Log();
  return false;
}

// True only when the server exits with code 0 after SIGTERM. One that has to be killed, or was not
// running, gives false.
bool VServerProcess::Stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  std::optional<int> code = WaitForExit(pid_, kStopTimeoutMs);
  if (!code) {
    Kill();
    return false;
  }
  pid_ = -1;
  return *code == 0;
}

void VServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitForExit(pid_, kStopTimeoutMs);
  // Forgetting the pid makes a second call harmless; the number may by then belong to another
  // process.
  pid_ = -1;
}

// Returns how many rows changed in both tables together, so one directory and two files give 3. A
// running server or a database error gives -1.
int VServerProcess::RenameStoredEntries(const std::string& old_name, const std::string& new_name) {
  if (running()) return -1;
  if (!database_.empty()) {
    int64_t renamed = 0;
    for (const char* sql : {"UPDATE dirs SET name = $1 WHERE name = $2", "UPDATE files SET name = $1 WHERE name = $2"}) {
      int64_t changed = ExecuteSql(database_, sql, {new_name, old_name});
      if (changed < 0) return -1;
      renamed += changed;
    }
    return static_cast<int>(renamed);
  }
  sqlite3* db = nullptr;
  // Without the create flag a missing database is an error rather than a new empty file. A failed
  // open can still leave a handle, which has to be closed.
  if (sqlite3_open_v2((data_dir_ + "/nimbora-vs.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  int renamed = 0;
  for (const char* sql : {"UPDATE dirs SET name = ?1 WHERE name = ?2", "UPDATE files SET name = ?1 WHERE name = ?2"}) {
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &update, nullptr) != SQLITE_OK) {
      renamed = -1;
      break;
    }
    sqlite3_bind_text(update, 1, new_name.data(), static_cast<int>(new_name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(update, 2, old_name.data(), static_cast<int>(old_name.size()), SQLITE_TRANSIENT);
    bool done = sqlite3_step(update) == SQLITE_DONE;
    // Finalized before the result is looked at, because sqlite3_close refuses to close a
    // connection that still has statements.
    sqlite3_finalize(update);
    if (!done) {
      renamed = -1;
      break;
    }
    renamed += sqlite3_changes(db);
  }
  sqlite3_close(db);
  return renamed;
}

// Like renaming, this needs the server stopped. With SQLite the count is that of the last INSERT,
// UPDATE or DELETE completed, not a sum over several statements.
int VServerProcess::RunStoreSql(const std::string& sql) {
  if (running()) return -1;
  if (!database_.empty()) return static_cast<int>(ExecuteSql(database_, sql));
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open_v2((data_dir_ + "/nimbora-vs.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
    changed = sqlite3_changes(db);
  }
  sqlite3_close(db);
  return changed;
}

// Standard output comes first, in the order of the starts, then the standard error of all starts,
// which is never emptied in between.
std::string VServerProcess::Log() const {
  return ReadFileBytes(temp_.Sub("server.out.earlier")) + ReadFileBytes(temp_.Sub("server.out")) +
         ReadFileBytes(temp_.Sub("server.err"));
}

}  // namespace nimbora_test
