// The server's command line (CLI11):
//   NimboraVSService serve [--listen ADDR:PORT]... [--data DIR | --database URL] [--finish DIR]
//                          [--token-lifetime S] [--token-grace S] [--port-file FILE]
//                          [--sync-each-commit BOOL] [--gc-interval S] [--gc-grace S]
//                          [--max-connections N] [--first-frame-timeout S]
//   NimboraVSService gc [--data DIR | --database URL] [--finish DIR] [--grace S] [--dry-run]
//   NimboraVSService backup DEST [--data DIR]
//   NimboraVSService user add|passwd|del NAME [--data DIR]
//   NimboraVSService user list [--data DIR]
//   NimboraVSService machine add UID ACCOUNT [--data DIR]
//   NimboraVSService machine del UID [--data DIR]
//   NimboraVSService machine list [--data DIR]
//   NimboraVSService --help | --version
// Every command that takes --data also takes --database URL (sqlite:PATH or
// postgresql://...), which names the store instead; backup copies SQLite
// stores only. Passwords never come from the command line. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "vserver/settings.h"

enum class CommandKind {
  kExit,  // help, version or a usage error was printed; exit with exit_code
  kServe,
  kUserAdd,
  kUserPasswd,
  kUserDel,
  kUserList,
  kMachineAdd,
  kMachineDel,
  kMachineList,
  kGc,
  kBackup,
};

struct Command {
  CommandKind kind = CommandKind::kExit;
  int exit_code = 0;
  ServerSettings settings;
  std::string name;     // account name, or machine identifier
  std::string account;  // for machine add
  bool dry_run = false;  // for gc
  std::string destination;  // for backup
};

// args excludes the program name.
Command ParseCommandLine(const std::vector<std::string>& args);
