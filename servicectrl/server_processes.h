// Starting and ending the supervised server processes. Servers are started
// fire-and-forget from the program directory (the process's current
// directory, set by ServiceMain) with the argument vector {"runbyservice"};
// no record of them is kept. Only the web server is ever killed: the
// processes whose executable is its file in the program directory. Nothing
// here reports a failure.
// Reentrant: starts and kills share no state and may run on any thread.
#pragma once

#include <string>
#include <vector>

// The servers started when the service starts, in this order.
extern const std::vector<std::string> kDefaultServers;

// StartServer for each file name, in order.
void StartServers(const std::vector<std::string>& fileNames);

// Starts the server file "NAME.exe" (UTF-8), which is the executable NAME in
// the current directory. Names that are empty, not valid UTF-8, contain '\',
// '/', ':' or a zero byte, or are "." or "..", start nothing. Returns whether
// a process was started (callers ignore it).
bool StartServer(const std::string& fileName);

// When a listed name (no extension) has the ASCII lower-case form
// "nimborawsservice", kills by force the processes whose executable is a file
// of that name (in any case) in the current directory; processes of that
// name run from anywhere else are left alone. Every other name is ignored.
void KillServers(const std::vector<std::string>& names);
