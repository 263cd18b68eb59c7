// Starting programs fire-and-forget and ending them by force by executable
// file: the process creation and the forced kill the service controller uses.
//
// Started processes are never waited for: from the first start on, the
// calling process lets the system reap its children (SIGCHLD ignored), so no
// finished child lingers. A child gets the caller's environment and current
// directory, no descriptor but the standard ones (not even one this process
// inherited), default signal actions and an empty signal mask.
// No shell is involved anywhere. Reentrant; any thread may call.
// Failures set the platform's last error (platform/winerror.h).
#pragma once

#include <string>

// The full path of the running program's file; empty (and the last error)
// when it cannot be read.
std::string ProgramFilePath();

// Starts the program at programPath with the argument vector {commandLine}
// (the command line is the child's whole argv, argv[0] included). True when
// the process was started.
bool StartDetachedProcess(const std::string& programPath, const char* commandLine);

// Sends SIGKILL to every process except the caller whose executable is the
// file at programPath (an absolute path): /proc/PID/exe names that path, or
// that path with the kernel's mark of a deleted file. A process running a
// file of the same name anywhere else is left alone. Processes whose
// executable cannot be read (kernel threads, ended processes, no right) are
// skipped. Returns the number of processes signalled.
int KillProcessesByExecutable(const std::string& programPath);
