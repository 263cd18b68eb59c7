// NimboraServiceCtrl as a whole program: installation into a unit directory,
// the console run that is not a service, and a run under a stand-in service
// manager (its notification socket) from start to stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "service_harness.h"

namespace servicetest {
namespace {

constexpr char kDescription[] =
    "Nimbora Server Version and Data Manager Service which providing excellent experience on "
    "private cloud service";
// Launch uses this number as the group id too.
constexpr uid_t kNobody = 65534;

// The word is inserted unchanged, so callers pass it already quoted and escaped. The comparison
// covers the whole file, including order and blank lines. KillMode=process makes systemd signal
// only the main process on stop, which fits servers that outlive the service.
std::string ExpectedUnit(const std::string& execStartWord) {
  return std::string("[Unit]\nDescription=") + kDescription +
         "\n\n[Service]\nType=notify\nExecStart=" + execStartWord +
         "\nKillMode=process\nLimitNOFILE=65536\n\n[Install]\nWantedBy=multi-user.target\n";
}

// Each test gets its own sandbox, and NIMBORA_UNIT_DIR points the program at the unit directory
// inside it. Runs within one test share that directory, so a later run sees what an earlier one
// installed.
class InstallTest : public ::testing::Test {
 protected:
  ProgramResult Run(const std::string& argument, int asUser = -1) {
    return RunProgram(sandbox_.servicePath(), {argument}, sandbox_.Environment(), asUser);
  }
  std::string UnitPath() const { return sandbox_.unitDir() + "/NimboraServiceCtrl.service"; }
  // WantedBy=multi-user.target takes effect through a link in this directory, the one that
  // enabling the unit would create.
  std::string WantsLink() const {
    return sandbox_.unitDir() + "/multi-user.target.wants/NimboraServiceCtrl.service";
  }
  ServiceSandbox sandbox_;
};

// The four runs depend on their order: the second install needs the unit left by the first, and
// the second delete needs it gone. The differing spellings show that letter case does not matter.
TEST_F(InstallTest, InstallTwiceThenDeleteTwiceInAnyLetterCase) {
  ProgramResult first = Run("INSTALL");
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "Service installed successfully\n");
  EXPECT_EQ(ReadWholeFile(UnitPath()), ExpectedUnit("\"" + sandbox_.servicePath() + "\""));
  // readlink writes no terminator. The zero-filled buffer and the size reduced by one leave a zero
  // after the target.
  char target[4096] = {};
  ASSERT_GT(readlink(WantsLink().c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), UnitPath());

  // A refused install still exits with 0, so the printed text is what tells the outcomes apart.
  // The unit file must come through unchanged.
  ProgramResult second = Run("install");
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "CreateService failed (1073)\n");
  EXPECT_EQ(ReadWholeFile(UnitPath()), ExpectedUnit("\"" + sandbox_.servicePath() + "\""));

  ProgramResult removed = Run("Delete");
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.out, "Service deleted successfully\n");
  EXPECT_FALSE(PathExists(UnitPath()));
  // The link is checked by itself: PathExists would still see it if only its target had been
  // removed.
  EXPECT_FALSE(PathExists(WantsLink()));

  ProgramResult missing = Run("delete");
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.out, "OpenService failed (1060)\n");
}

// A program directory whose name holds characters that a unit file would
// otherwise read as quoting, escapes, specifiers or variables.
TEST_F(InstallTest, ProgramPathWithUnitSyntaxIsWrittenAsOneLiteralWord) {
  // Once the C++ escapes are resolved, the directory is called: odd dir %n $HOME "q" \x
  std::string oddDir = sandbox_.root() + "/odd dir %n $HOME \"q\" \\x";
  ASSERT_EQ(mkdir(oddDir.c_str(), 0755), 0);
  CopyExecutable(NIMBORA_SERVICECTRL_PATH, oddDir + "/NimboraServiceCtrl");
  // Run would start the copy in the normal program directory, so this copy is started directly.
  // The unit must name the path of the executable that was run.
  ProgramResult result =
      RunProgram(oddDir + "/NimboraServiceCtrl", {"install"}, sandbox_.Environment());
  EXPECT_EQ(result.out, "Service installed successfully\n");
  // The root is "/tmp/nsc." plus the characters chosen by mkdtemp, none of which needs escaping in
  // a unit file.
  std::string escapedRoot = sandbox_.root();
  // Inside the quotes % becomes %%, $ becomes $$, a quote gets a backslash and a backslash is
  // doubled. systemd reads these back as the literal characters, so %n and $HOME are not expanded.
  EXPECT_EQ(ReadWholeFile(UnitPath()),
            ExpectedUnit("\"" + escapedRoot +
                         "/odd dir %%n $$HOME \\\"q\\\" \\\\x/NimboraServiceCtrl\""));
}

TEST_F(InstallTest, UnwritableUnitDirectoryInstallsNothingAndDeleteSaysAccessDenied) {
  int asUser = -1;
  // Permission bits do not stop root. The directory was made with mode 0755 by root, so another
  // user cannot write to it; without root, the test takes the write bit from its own directory
  // instead.
  if (geteuid() == 0) {
    asUser = static_cast<int>(kNobody);  // root may write anywhere: run as an ordinary user
  } else {
    ASSERT_EQ(chmod(sandbox_.unitDir().c_str(), 0555), 0);
  }
  ProgramResult install = Run("install", asUser);
  EXPECT_EQ(install.exitCode, 0);
  // The failed install leaves standard output empty and still exits with 0, unlike the delete
  // below, which prints its failure there.
  EXPECT_EQ(install.out, "");
  EXPECT_FALSE(PathExists(UnitPath()));

  ProgramResult remove = Run("delete", asUser);
  EXPECT_EQ(remove.exitCode, 0);
  EXPECT_EQ(remove.out, "OpenSCManager failed (5)\n");
  // Gives the write permission back so that the sandbox can remove whatever the directory holds.
  chmod(sandbox_.unitDir().c_str(), 0755);
}

// The environment is put together by hand because ServiceSandbox::Environment would add
// NOTIFY_SOCKET, and its absence is what makes this a console run. The record directory is still
// passed, so a server started by mistake would leave a trace.
TEST(ConsoleRunTest, WithoutServiceManagerReportsDispatcherFailureAndExitsZero) {
  ServiceSandbox sandbox;
  std::vector<std::string> environment = BaseEnvironment();  // no NOTIFY_SOCKET
  environment.push_back("NIMBORA_PIPE_DIR=" + sandbox.pipeDir());
  environment.push_back("NIMBORA_TEST_RECORD_DIR=" + sandbox.recordDir());
  // No argument and an argument that is neither install nor delete must end in the same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"run"}}) {
    ProgramResult result = RunProgram(sandbox.servicePath(), args, environment);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("NimboraServiceCtrl: StartServiceCtrlDispatcher failed with 1063"),
              std::string::npos)
        << result.err;
  }
  EXPECT_TRUE(ReadRecords(sandbox.recordDir()).empty()) << "no server may be started";
  EXPECT_FALSE(PathExists(sandbox.pipePath()));
}

// The standard signals (1-31) of a SigBlk/SigIgn mask; glibc's own
// real-time signals above them are not the service's business.
unsigned long long StandardSignals(const std::string& hexMask) {
  // Signal n is bit n - 1, so SIGTERM (15) is 0x4000 and the mask 0x7fffffff keeps bits 0 to 30. A
  // mask holding only signal 32 is 0x80000000 and gives 0. An empty string makes stoull throw.
  return std::stoull(hexMask, nullptr, 16) & 0x7fffffffULL;
}

class ServiceRunTest : public ::testing::Test {
 protected:
  // The next report, parsed; fails the test when none comes.
  std::map<std::string, std::string> NextReport() {
    std::optional<std::string> report = sandbox_.notify().NextReport();
    // An ASSERT cannot be used in a function that returns a value. The empty map lets the test go
    // on, and its later comparisons then fail on empty values.
    EXPECT_TRUE(report.has_value()) << "no status report arrived";
    return report ? ParseReport(*report) : std::map<std::string, std::string>{};
  }
  ServiceSandbox sandbox_;
};

// Follows the reports in the order they were sent. StartService reads none of them, so the first
// one taken here is the start report, although the service is already accepting connections.
TEST_F(ServiceRunTest, ReportsStartsDefaultServersAndStopsOnSigtermLeavingThemRunning) {
  BackgroundProcess& service = sandbox_.StartService();

  auto startPending = NextReport();
  EXPECT_EQ(startPending["STATUS"], "start pending");
  EXPECT_EQ(startPending["X_NIMBORA_STATE"], "2");
  EXPECT_EQ(startPending["X_NIMBORA_CHECKPOINT"], "1");
  EXPECT_EQ(startPending["X_NIMBORA_WAIT_HINT"], "3000");
  EXPECT_EQ(startPending["X_NIMBORA_CONTROLS_ACCEPTED"], "0");
  EXPECT_EQ(startPending["X_NIMBORA_SERVICE_TYPE"], "16");
  // READY=1 tells systemd that the start is finished, so it must not come with a pending state.
  // count is used because operator[] would insert the key.
  EXPECT_EQ(startPending.count("READY"), 0u);

  auto running = NextReport();
  EXPECT_EQ(running["READY"], "1");
  EXPECT_EQ(running["STATUS"], "running");
  EXPECT_EQ(running["X_NIMBORA_STATE"], "4");
  EXPECT_EQ(running["X_NIMBORA_CHECKPOINT"], "0");
  EXPECT_EQ(running["X_NIMBORA_WAIT_HINT"], "0");
  EXPECT_EQ(running["X_NIMBORA_CONTROLS_ACCEPTED"], "1");

  // The two default servers, from the program directory, as {"runbyservice"}.
  ASSERT_TRUE(WaitFor([&] { return ReadRecords(sandbox_.recordDir()).size() == 2; }));
  std::vector<Record> records = ReadRecords(sandbox_.recordDir());
  // Directory order says nothing about start order, so the start ticks decide. Both servers can
  // start within one tick; with equal ticks and pids 41 and 42, pid 41 comes first.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    long long startA = std::stoll(a.at("start")), startB = std::stoll(b.at("start"));
    return startA != startB ? startA < startB : std::stol(a.at("pid")) < std::stol(b.at("pid"));
  });
  EXPECT_EQ(records[0]["exe"], "NimboraVSService");
  EXPECT_EQ(records[1]["exe"], "NimboraWSService");
  // The servers have written these values about themselves, so they show what each process really
  // received from the service.
  for (Record& record : records) {
    EXPECT_EQ(record["argc"], "1");
    EXPECT_EQ(record["argv0"], "runbyservice");
    EXPECT_EQ(record["cwd"], sandbox_.programDir()) << "the program directory, not the caller's";
    EXPECT_EQ(record["ppid"], std::to_string(service.pid()));
    EXPECT_EQ(StandardSignals(record["sigblk"]), 0u) << "the stop signals must not stay blocked";
    EXPECT_EQ(StandardSignals(record["sigign"]), 0u) << "SIGCHLD must not stay ignored";
    EXPECT_EQ(record["fds"], "3") << "only the standard descriptors are inherited";
  }

  // Everyone may use the control socket.
  struct stat pipeInfo{};
  ASSERT_EQ(stat(sandbox_.pipePath().c_str(), &pipeInfo), 0);
  EXPECT_TRUE(S_ISSOCK(pipeInfo.st_mode));
  // Connecting to a Unix socket requires write permission on its file, so 0666 is what admits
  // other users.
  EXPECT_EQ(pipeInfo.st_mode & 0777, 0666u);

  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  auto stopPending = NextReport();
  EXPECT_EQ(stopPending["STOPPING"], "1");
  EXPECT_EQ(stopPending["STATUS"], "stop pending");
  EXPECT_EQ(stopPending["X_NIMBORA_STATE"], "3");
  EXPECT_EQ(stopPending["X_NIMBORA_CHECKPOINT"], "2");
  EXPECT_EQ(stopPending["X_NIMBORA_CONTROLS_ACCEPTED"], "1");

  // The handler's second report and the service thread's "stopped" race; the
  // last report is "stopped" in every order, and no checkpoint goes back.
  std::vector<std::map<std::string, std::string>> rest;
  // The loop ends after a full second without a report. It reads the socket directly because the
  // fixture's NextReport would count that silence as a failure.
  while (std::optional<std::string> report = sandbox_.notify().NextReport(1000ms)) {
    rest.push_back(ParseReport(*report));
  }
  // Together the two checks demand exactly two more reports, and the first also makes rest.back()
  // valid.
  ASSERT_GE(rest.size(), 2u);
  ASSERT_LE(rest.size(), 2u);
  EXPECT_EQ(rest.back()["STATUS"], "stopped");
  EXPECT_EQ(rest.back()["X_NIMBORA_STATE"], "1");
  EXPECT_EQ(rest.back()["X_NIMBORA_CHECKPOINT"], "0");
  for (auto& report : rest) {
    if (report["STATUS"] == "stop pending") {
      EXPECT_EQ(report["X_NIMBORA_CHECKPOINT"], "3");
    }
  }
  EXPECT_EQ(service.WaitForExit(), 0);

  // The pids come from the records read before the stop, as the servers are no longer children of
  // the service. The sandbox kills them at the end of the test.
  for (const Record& record : records) {
    EXPECT_TRUE(IsAliveNotZombie(static_cast<pid_t>(std::stol(record.at("pid")))))
        << record.at("exe") << " must outlive the service";
  }
}

TEST_F(ServiceRunTest, ServersMissingFromProgramDirectoryDoNotKeepTheServiceFromRunning) {
  // The copies must be gone before StartService, since the service starts its default servers by
  // itself.
  unlink((sandbox_.programDir() + "/NimboraVSService").c_str());
  unlink((sandbox_.programDir() + "/NimboraWSService").c_str());
  BackgroundProcess& service = sandbox_.StartService();
  EXPECT_EQ(NextReport()["STATUS"], "start pending");
  EXPECT_EQ(NextReport()["STATUS"], "running");
  EXPECT_TRUE(PipeClient(sandbox_.pipePath()).connected());
  // ChildrenOf leaves out zombies, so a child that ended because its program was missing does not
  // count here.
  EXPECT_TRUE(ChildrenOf(service.pid()).empty());
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.WaitForExit(), 0);
}

}  // namespace
}  // namespace servicetest
