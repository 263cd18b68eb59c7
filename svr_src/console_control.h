// Console control events on Linux: SIGINT stands for Ctrl+C, SIGHUP for the
// console being closed and SIGTERM for log-off and shutdown. The three signals
// are blocked in every thread and taken by one signal-waiting thread, which
// calls the installed handler with the matching event. While no handler is
// installed, or when the handler does not handle an event, the signal takes its
// default action (the process ends). SIGQUIT plays Ctrl+Break and is left alone.
//
// Threads: StartConsoleSignalThread must run on the main thread before any
// other thread exists, so that every later thread inherits the blocked mask.
// The handler runs on the signal-waiting thread.
#pragma once

#include "platform/dokan/dokan.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using ConsoleCtrlHandler = BOOL (*)(DWORD event);

// Blocks the three signals and starts the signal-waiting thread. False when
// the thread could not be started (the signals are then unblocked again).
bool StartConsoleSignalThread();

// Installs (add TRUE) or removes the handler. FALSE, with the last error set,
// when the signal-waiting thread is not running.
BOOL SetConsoleCtrlHandler(ConsoleCtrlHandler handler, BOOL add);
