// The settings of a server started by the service controller, which passes
// nothing but "runbyservice": they come from NimboraVSService.conf in the
// program directory, one "key = value" a line, where the keys are the long
// options of "serve" (listen, data, finish, token-lifetime, token-grace,
// port-file, sync-each-commit, gc-interval, gc-grace, max-connections,
// first-frame-timeout; listen may repeat).
// Blank lines and lines starting with '#' are skipped. A missing file means
// the defaults. Main thread only.
#pragma once

#include <string>
#include <vector>

// The directory of the running program's file.
std::string ProgramDirectory();

// The command-line words equivalent to the file: "serve", "--key", "value"...
// False with a message for an unreadable file or a line without '='.
bool ReadServiceConfig(const std::string& path, std::vector<std::string>* args, std::string* error);
