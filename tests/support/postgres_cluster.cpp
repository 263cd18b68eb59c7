/*
 * Runs a throwaway PostgreSQL server for tests. Start finds the programs, sets up a data directory
 * under a temporary one, launches the server on a loopback port and waits until it answers;
 * databases are then created over ordinary SQL connections. The process id, the port and the
 * temporary directory are the state that Start sets up, and Stop, which the destructor also calls,
 * ends the process and releases the directory. Programs are launched through one fork-and-exec
 * helper that gives up root first, and their output is appended to one log.
 */
#include "tests/support/postgres_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "tests/support/vserver_process.h"

namespace nimbora_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInitdbTimeoutMs = 120000;
constexpr int kReadyTimeoutMs = 60000;
constexpr int kStopTimeoutMs = 30000;
// A port found free can be taken before the server binds it, so Start tries again with another.
constexpr int kPortAttempts = 5;

// Whom the cluster's files and processes belong to: the caller, or "nobody"
// when the caller is root.
struct ClusterUser {
  // uid and gid count only when this is set; otherwise the child keeps the caller's identity.
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool FindClusterUser(ClusterUser* user, std::string* error) {
  // PostgreSQL refuses to run as root, so just that caller needs another user.
  if (geteuid() != 0) return true;
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) {
    *error = "running as root and there is no user \"nobody\" to run PostgreSQL as";
    return false;
  }
  user->switch_user = true;
  user->uid = nobody->pw_uid;
  user->gid = nobody->pw_gid;
  return true;
}

// Starts argv[0] as the cluster's user in directory dir, its output appended
// to log_file. The child gets SIGQUIT (PostgreSQL's immediate shutdown) when
// the calling thread ends. Returns the pid or -1.
pid_t SpawnAsClusterUser(const ClusterUser& user, const std::string& dir, const std::vector<std::string>& args,
                         const std::string& log_file) {
  // The complete environment of the child; nothing is inherited from the caller. The pointer
  // arrays below point into env and args, and are built before fork because allocating memory in
  // the child is not async-signal-safe.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + dir, "TZ=UTC"};
  std::vector<char*> c_args;
  for (const std::string& arg : args) c_args.push_back(const_cast<char*>(arg.c_str()));
  c_args.push_back(nullptr);
  std::vector<char*> c_env;
  for (const std::string& entry : env) c_env.push_back(const_cast<char*>(entry.c_str()));
  c_env.push_back(nullptr);

  // dup2 does not copy O_CLOEXEC, so the program keeps its standard streams while these two
  // descriptors close at exec.
  int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null_input < 0) {
    if (log >= 0) close(log);
    if (null_input >= 0) close(null_input);
    return -1;
  }
  // Taken before fork: if the parent dies before the child's prctl takes effect, no signal would
  // come, but getppid then differs and the child exits.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (dup2(null_input, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0) _exit(126);
    // Groups go first, the user last: after setuid the child has no right left to change its
    // groups.
    if (user.switch_user && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) _exit(126);
    // After setuid: changing credentials clears the parent-death signal.
    if (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(c_args[0], c_args.data(), c_env.data());
    // Reached when execve fails; 126 above stands for a failed preparation step.
    _exit(127);
  }
  close(log);
  close(null_input);
  return pid;
}

// A port that was free a moment ago; the server's own bind decides.
uint16_t FreeLoopbackPort() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Returns 0 on
  // failure.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string ConnInfo(uint16_t port, const std::string& user, const std::string& database) {
  // The time limit keeps one ping from blocking Start's wait loop, which also has to notice a
  // server that has ended.
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + user + " dbname=" + database +
         " connect_timeout=5";
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string PostgresBinDir() {
  const char* chosen = std::getenv("NIMBORA_PG_BIN");
  // Taken as given; Start checks that initdb can be run there.
  if (chosen && chosen[0]) return chosen;
  const std::string root = "/usr/lib/postgresql";
  DIR* versions = opendir(root.c_str());
  if (!versions) return "";
  int newest = 0;
  while (dirent* entry = readdir(versions)) {
    // Names without a leading number, such as "." and "..", convert to 0 and never exceed newest.
    int version = std::atoi(entry->d_name);
    if (version > newest && access((root + "/" + entry->d_name + "/bin/postgres").c_str(), X_OK) == 0) {
      newest = version;
    }
  }
  closedir(versions);
  return newest > 0 ? root + "/" + std::to_string(newest) + "/bin" : "";
}

PostgresCluster::PostgresCluster(PostgresClusterOptions options) : options_(options) {}

PostgresCluster::~PostgresCluster() { Stop(); }

// Empty before the first Start and after Stop, when there is no temporary directory.
std::string PostgresCluster::Log() const { return temp_ ? ReadFileBytes(temp_->Sub("postgres.log")) : ""; }

bool PostgresCluster::Start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (running()) return true;
  std::string bin = PostgresBinDir();
  if (bin.empty() || access((bin + "/initdb").c_str(), X_OK) != 0) {
    *error = "no PostgreSQL server programs in " + (bin.empty() ? std::string("/usr/lib/postgresql") : bin) +
             " (scripts/setup installs the postgresql package)";
    return false;
  }
  ClusterUser user;
  if (!FindClusterUser(&user, error)) return false;
  temp_ = std::make_unique<TempDir>("nimbora-pg");
  if (temp_->path().empty()) {
    *error = "cannot make a temporary directory";
    return false;
  }
  // The caller made the directory, but initdb and the server create their files in it as nobody.
  if (user.switch_user && chown(temp_->path().c_str(), user.uid, user.gid) != 0) {
    *error = "cannot give " + temp_->path() + " to the user nobody: " + std::strerror(errno);
    return false;
  }
  const std::string data = temp_->Sub("data");
  const std::string log = temp_->Sub("postgres.log");

  // The role named by -U is the one that ConnInfo and the database URLs log in with.
  pid_t initdb = SpawnAsClusterUser(user, temp_->path(),
                                    {bin + "/initdb", "-D", data, "-U", user_, "-A", "trust", "-E", "UTF8",
                                     "--locale=C.UTF-8", "--no-sync"},
                                    log);
  // Holds the exit code, -1 when the process could not be started, or nothing on time-out.
  std::optional<int> initdb_code = initdb > 0 ? WaitForExit(initdb, kInitdbTimeoutMs) : std::optional<int>(-1);
  if (!initdb_code) {
    kill(initdb, SIGKILL);
    // Waits again so that the killed process is reaped.
    WaitForExit(initdb, kStopTimeoutMs);
  }
  // An empty optional also differs from 0, so a time-out ends here as well.
  if (initdb_code != 0) {
    *error = "initdb failed (as " + std::string(user.switch_user ? "nobody" : "the caller") + "):\n" + Log();
    return false;
  }
  // Loopback and the socket directory only, whatever initdb wrote.
  if (!WriteFileBytes(data + "/pg_hba.conf",
                      "local all all trust\n"
                      "host all all 127.0.0.1/32 trust\n")) {
    *error = "cannot write pg_hba.conf";
    return false;
  }

  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) break;
    // The fsync option also decides full_page_writes. With logging_collector off the server writes
    // its messages to stderr, which is the log file that the bind check below searches.
    pid_ = SpawnAsClusterUser(
        user, temp_->path(),
        {bin + "/postgres", "-D", data, "-c", "listen_addresses=127.0.0.1", "-c", "port=" + std::to_string(port_), "-c",
         "unix_socket_directories=" + temp_->path(), "-c", "max_connections=" + std::to_string(options_.max_connections),
         "-c", std::string("fsync=") + OnOff(options_.fsync), "-c",
         std::string("full_page_writes=") + OnOff(options_.fsync), "-c",
         std::string("synchronous_commit=") + OnOff(options_.synchronous_commit), "-c", "logging_collector=off"},
        log);
    if (pid_ < 0) {
      *error = "cannot start " + bin + "/postgres";
      return false;
    }
    const std::string conninfo = ConnInfo(port_, user_, "postgres");
    auto deadline = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    bool ended = false;
    while (Clock::now() < deadline) {
      if (PQping(conninfo.c_str()) == PQPING_OK) return true;
      // A zero time-out just polls, so a server that dies early is noticed within a round and not
      // after the full minute.
      if (WaitForExit(pid_, 0)) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      Stop();
      *error = "PostgreSQL did not accept connections in time:\n" + Log();
      return false;
    }
    // The process has ended, so its number may be reused; Stop must not signal it.
    pid_ = -1;
    // Someone else took the port between our probe and the server's bind.
    if (Log().find("could not bind") == std::string::npos) break;
  }
  *error = "PostgreSQL did not start:\n" + Log();
  return false;
}

void PostgresCluster::Stop() {
  if (pid_ > 0) {
    // From gentle to hard: SIGINT is PostgreSQL's fast shutdown, SIGQUIT the immediate one, and
    // SIGKILL cannot be refused. Each gets 30 seconds, so the worst case is about 90.
    for (int signal : {SIGINT, SIGQUIT, SIGKILL}) {
      kill(pid_, signal);
      if (WaitForExit(pid_, kStopTimeoutMs)) break;
    }
    pid_ = -1;
  }
  // Comes after the process has ended, because the server's data and socket live in this
  // directory.
  temp_.reset();
}

std::string PostgresCluster::CreateDatabase(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!running()) {
    *error = "the cluster is not running";
    return "";
  }
  // The counter rises even if the creation fails, so a name is not tried twice on this object.
  // Fixed text plus a number needs no quoting in the SQL.
  std::string name = "nimbora_test_" + std::to_string(++databases_);
  // CREATE DATABASE needs a connection to an existing database; initdb makes "postgres".
  std::string admin = "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/postgres";
  if (ExecuteSql(admin, "CREATE DATABASE " + name, {}, error) < 0) return "";
  return "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

int64_t ExecuteSql(const std::string& url, const std::string& sql, const std::vector<std::string>& params,
                   std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  PGconn* connection = PQconnectdb(url.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    *error = PQerrorMessage(connection);
    // libpq wants PQfinish after a failed connection too. The message belongs to the connection
    // and is copied first.
    PQfinish(connection);
    return -1;
  }
  std::vector<const char*> values;
  for (const std::string& param : params) values.push_back(param.c_str());
  // Parameters go as text with types left to the server, and an empty string stays an empty
  // string, not NULL. This call accepts a single SQL command.
  PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0);
  int64_t rows = -1;
  ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK) {
    rows = PQntuples(result);
  } else if (status == PGRES_COMMAND_OK) {
    // Commands without a row count, such as CREATE DATABASE, give an empty string and so 0; -1
    // stays reserved for errors.
    rows = std::atoll(PQcmdTuples(result));
  } else {
    *error = PQresultErrorMessage(result);
  }
  PQclear(result);
  PQfinish(connection);
  return rows;
}

PostgresCluster* SharedPostgresCluster(std::string* error) {
  static std::unique_ptr<PostgresCluster> cluster;
  static std::string start_error;
  static bool tried = false;
  // One attempt per process: after a failure later callers get the stored error at once. The
  // server is tied to the thread that makes the first call and gets SIGQUIT when that thread ends,
  // so the thread should outlive the cluster's use.
  if (!tried) {
    tried = true;
    cluster = std::make_unique<PostgresCluster>();
    if (!cluster->Start(&start_error)) cluster.reset();
  }
  if (!cluster && error) *error = start_error;
  return cluster.get();
}

bool PostgresMustWork() {
  const char* ci = std::getenv("CI");
  // The match is exact: CI=1 or an unset CI gives false.
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace nimbora_test
