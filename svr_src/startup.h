// Start-up and shutdown of the drive program: the command line into the
// settings, the debug file, the login, the Dokan options and operation table,
// the mount (which blocks for the life of the drive), the console handler that
// unmounts it, and the shutdown.
//
// Threads: StartUp, Mount and ShutDown run on the main thread in that order.
// ConsoleHandler runs on the signal-waiting thread (console_control.h).
#pragma once

#include "platform/dokan/dokan.h"

// Exit codes of the program.
constexpr int kExitSuccess = 0;       // the drive was mounted and unmounted normally
constexpr int kExitFailure = 1;       // login or mount failed
constexpr int kExitCommandLine = 2;   // usage text, unknown option, over-long value

// Reads the command line, opens the debug file, logs in and fills the Dokan
// records. kExitSuccess to go on to Mount, otherwise the exit code to end with.
int StartUp(int argc, char** argv);

// Installs the console handler and runs the mount until the drive is
// unmounted, then prints the mount's result. Returns the exit code.
int Mount();

// Unmounts on Ctrl+C, console close, log-off and shutdown; any other event is
// left to the default handling.
BOOL ConsoleHandler(DWORD event);

// Closes the connection and the debug file. Returns exitCode.
int ShutDown(int exitCode);

// The message Mount prints for a result of DokanMain.
const char* MountResultMessage(int result);

// Dokan options and operation table from the settings (steps of StartUp,
// exposed so that their values can be checked).
void FillDokanOptions();
void FillOperationTable();

// 2012-01-01 00:00:00 UTC as a FILETIME.
FILETIME ReferenceTime();
