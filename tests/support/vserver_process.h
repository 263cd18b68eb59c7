// The real version server NimboraVSService as a child process of a test: on
// 127.0.0.1 (or another loopback address) with a free port, a temporary data directory and a temporary
// finish directory of its own (or directories the test names). The store is
// SQLite in the data directory unless a database URL is set. The server's
// standard output and error go to files in its temporary directory (Log()
// shows them). Accounts and machine identifiers are added through the
// server's own administration commands.
//
// One VServerProcess belongs to one test thread. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace nimbora_test {

// The path of the built NimboraVSService.
std::string VServerExecutable();

// A key text of the machine login for tests (32 upper-case hex digits).
constexpr const char* kTestMachineKey = "0123456789ABCDEF0123456789ABCDEF";

class VServerProcess {
 public:
  VServerProcess();
  VServerProcess(const VServerProcess&) = delete;
  VServerProcess& operator=(const VServerProcess&) = delete;
  // Kills the server if it still runs.
  ~VServerProcess();

  // Settings, used by the next Start.
  void SetDataDir(const std::string& dir) { data_dir_ = dir; }
  void SetFinishDir(const std::string& dir) { finish_dir_ = dir; }
  // The store: empty (the default) keeps SQLite in the data directory
  // (--data DIR); a URL, e.g. postgresql://USER@127.0.0.1:PORT/DB, is given
  // as --database URL to serve and to the administration commands instead.
  void SetDatabase(const std::string& url) { database_ = url; }
  const std::string& database() const { return database_; }
  // The machine-login key the server reads (env NIMBORA_MACHINE_KEY); unset
  // by default, so machine tokens are refused.
  void SetMachineKey(const std::string& key) { env_["NIMBORA_MACHINE_KEY"] = key; }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Another loopback address to listen on (127.0.0.1 by default), and the
  // port of the first start (0 by default: a free one), for a second server
  // on the port of the first, as a client with a list of addresses wants.
  void SetListenAddress(const std::string& address) { address_ = address; }
  void SetPort(uint16_t port) { port_ = port; }
  // More "serve" options, for example {"--token-lifetime", "2"}.
  void SetExtraArgs(std::vector<std::string> args) { extra_args_ = std::move(args); }

  // Administration commands (run to completion, at most 60 s each).
  bool AddAccount(const std::string& name, const std::string& password);
  bool AddMachine(const std::string& uid, const std::string& account);
  // Any administration command line, e.g. {"user", "list"}; the store's
  // option (--data or --database) is added.
  // Returns the exit code (-1 when it could not run); out receives stdout.
  int RunAdmin(const std::vector<std::string>& args, const std::string& input = "", std::string* out = nullptr);

  // Renames every stored directory and file called old_name straight in the
  // database (SQLite or PostgreSQL), past the server's checks on names: how
  // names stored before a rule existed reach the clients. Only while the
  // server is stopped; the number of entries renamed, or -1 when the database
  // could not be changed.
  int RenameStoredEntries(const std::string& old_name, const std::string& new_name);
  // Runs one SQL statement without parameters straight on the store (SQLite
  // or PostgreSQL), only while the server is stopped: how stores left by
  // earlier versions are made. The number of rows changed, or -1.
  int RunStoreSql(const std::string& sql);

  // Starts "serve" and waits (at most 20 s) for its "listening on" line.
  // The first start takes a free port; later starts reuse that port.
  bool Start(std::string* error = nullptr);
  // SIGTERM, then waits at most 20 s; true when it ended with exit code 0.
  bool Stop();
  // SIGKILL and reap.
  void Kill();
  // Start again on the same directories and port.
  bool Restart(std::string* error = nullptr) { return Start(error); }
  bool running() const { return pid_ > 0; }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& finish_dir() const { return finish_dir_; }
  const std::string& root_dir() const { return temp_.path(); }
  // What the server printed so far, standard output then standard error.
  std::string Log() const;

 private:
  std::vector<std::string> Environment() const;
  // --data DIR or --database URL.
  std::vector<std::string> StoreArgs() const;

  TempDir temp_;
  std::string data_dir_;
  std::string finish_dir_;
  std::string database_;
  std::string address_ = "127.0.0.1";
  std::map<std::string, std::string> env_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int starts_ = 0;
};

// Runs a program with arguments and environment, feeding input on standard
// input; stdout and stderr go to the given files (appended). Waits at most
// timeout_ms; returns the exit code, or -1 when it could not run or was
// killed for taking too long.
int RunProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& input, const std::string& stdout_file, const std::string& stderr_file,
               int timeout_ms);

// Starts a program without waiting; stdout and stderr appended to the files.
// Returns its pid or -1.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& stdout_file, const std::string& stderr_file);

// Waits at most timeout_ms for the child to end; its exit code, 128 + the
// signal when a signal ended it, or nullopt when it still runs.
std::optional<int> WaitForExit(pid_t pid, int timeout_ms);

}  // namespace nimbora_test
