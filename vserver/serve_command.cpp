#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "protocol/machine_token.h"
#include "vserver/accounts.h"
#include "vserver/commands.h"
#include "vserver/control_pipe.h"
#include "vserver/manager_notify.h"
#include "vserver/periodic_sweep.h"
#include "vserver/schema.h"
#include "vserver/server.h"

namespace {

constexpr int kMallocTrimThreshold = 64 << 20;

int Fail(const std::string& message) {
  std::fprintf(stderr, "NimboraVSService: %s\n", message.c_str());
  return 1;
}

// Machine identifiers registered before such identifiers were refused,
// whose digest text a zero byte cuts short: their tokens are cheap to guess.
void WarnAboutCutMachineIds(Database& db, const std::string& key, const std::string& time_text) {
  if (key.empty()) return;
  std::vector<std::pair<std::string, std::string>> machines;
  if (ListMachines(db, &machines) != AccountResult::kOk) return;
  for (const auto& [uid, account] : machines) {
    if (!machine_digest_is_cut(uid, key, time_text)) continue;
    std::fprintf(stderr,
                 "NimboraVSService: warning: machine '%s' (account '%s') has a key digest holding a zero byte, "
                 "which makes its token easy to guess; remove it and register another machine id\n",
                 uid.c_str(), account.c_str());
  }
}

// The machine key is optional, but a key setting that is present and wrong is
// a mistake worth stopping for rather than silently refusing every machine.
bool LoadMachineKey(std::string* key, std::string* error) {
  bool configured = std::getenv("NIMBORA_MACHINE_KEY") || std::getenv("NIMBORA_MACHINE_KEY_FILE");
  if (read_machine_key(key)) return true;
  key->clear();
  if (configured) {
    *error = "the machine key (NIMBORA_MACHINE_KEY or NIMBORA_MACHINE_KEY_FILE) is not 32 upper-case hex digits";
    return false;
  }
  return true;
}

// The usual soft limit of 1,024 descriptors is far below what the connection
// cap needs (a connection holds its socket and the database's files): the
// soft limit goes up to the hard one, and a warning says when even that is
// short.
void RaiseDescriptorLimit(int max_connections) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kDescriptorsPerConnection = 4;
  constexpr rlim_t kSpareDescriptors = 64;
  rlim_t needed = static_cast<rlim_t>(max_connections) * kDescriptorsPerConnection + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    std::fprintf(stderr,
                 "NimboraVSService: the descriptor limit %llu is below the %llu that %d connections need; "
                 "new connections wait while none is free\n",
                 static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(needed),
                 max_connections);
  }
}

bool WritePortFile(const std::string& path, const std::vector<std::string>& bound) {
  std::ofstream file(path, std::ios::trunc);
  for (const std::string& address : bound) file << address.substr(address.rfind(':') + 1) << "\n";
  return static_cast<bool>(file.flush());
}

}  // namespace

int RunServe(const ServerSettings& settings, bool by_service) {
  // SQLite allocates and frees a statement journal on every write: with
  // glibc's default trim threshold each request would hand that memory back
  // to the kernel and fault it in again.
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
  std::string error;
  DatabaseLocation location;
  if (!StoreLocation(settings, &location, &error) || !CheckDirectories(settings, &error) ||
      !PrepareStoreFiles(settings, location, &error)) {
    return Fail(error);
  }
  if (!InitPasswordHashing()) return Fail("libsodium cannot be initialised");

  ServiceContext context;
  context.finish_dir = settings.finish_dir;
  context.finish_guard = std::make_shared<FinishGuard>();
  context.sessions.lifetime_seconds = settings.token_lifetime;
  context.sessions.grace_seconds = settings.token_grace;
  context.sessions.time_text = NIMBORA_MACHINE_TIME_TEXT;
  if (!LoadMachineKey(&context.sessions.machine_key, &error)) return Fail(error);
  if (context.sessions.machine_key.empty()) {
    std::fprintf(stderr, "NimboraVSService: no machine key is set; machine logins are refused\n");
  }

  {
    std::unique_ptr<Database> db = OpenDatabase(location, true, &error);
    if (!db) return Fail("cannot open the database " + DescribeLocation(location) + ": " + error);
    if (!MigrateSchema(*db, &error)) return Fail(error);
    if (!MarkFinishDirectory(*db, context.finish_dir, context.finish_guard.get(), &error)) return Fail(error);
    WarnAboutCutMachineIds(*db, context.sessions.machine_key, context.sessions.time_text);
  }

  // Signals are taken by one thread of their own; every other thread,
  // started after this, inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RaiseDescriptorLimit(settings.max_connections);
  FrameLimits limits;
  limits.first_frame_timeout_ms = static_cast<int>(settings.first_frame_timeout * 1000);
  Server server(context, location, limits, settings.sync_each_commit,
                static_cast<size_t>(settings.max_connections),
                std::chrono::milliseconds(static_cast<int64_t>(settings.login_delay_max * 1000)));
  std::vector<std::string> bound;
  if (!server.Start(ListenTexts(settings), &bound, &error)) return Fail(error);
  if (!settings.port_file.empty() && !WritePortFile(settings.port_file, bound)) {
    return Fail("cannot write the port file " + settings.port_file);
  }
  std::string serving;
  for (const std::string& address : bound) {
    std::printf("listening on %s\n", address.c_str());
    serving += (serving.empty() ? "listening on " : ", ") + address;
  }
  std::fflush(stdout);

  // Under systemd (a unit running serve directly) the manager hears when the
  // server is ready and when it stops. A server started by the service
  // controller is not the unit's main process: the controller reports.
  auto begin_stop = [&server, by_service] {
    if (!by_service) NotifyStopping();
    server.Stop();
  };
  if (!by_service) NotifyReady(serving);

  std::thread signal_thread([&begin_stop, signals] {
    int received = 0;
    sigwait(&signals, &received);
    begin_stop();
  });

  ControlPipeWatch pipe;
  if (by_service) {
    std::string reason;
    if (!pipe.Start([&server] { server.Stop(); }, &reason)) {
      std::fprintf(stderr, "NimboraVSService: %s\n", reason.c_str());
    }
  }

  PeriodicSweep sweep(location, settings.finish_dir, settings.gc_interval, settings.gc_grace);
  sweep.Start();

  server.Run();
  sweep.Stop();
  pipe.Stop();
  // The signal thread may still wait: wake it with a signal it takes.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  std::fprintf(stderr, "NimboraVSService: stopped\n");
  return 0;
}
