// What each command of the command line does, as exit codes: 0 success,
// 1 failure (with a message on standard error). Main thread only.
#pragma once

#include "vserver/command_line.h"

// serve: checks the directories and the machine key, opens and upgrades the
// database, listens, prints "listening on A.B.C.D:PORT" per address on
// standard output, and serves until SIGTERM, SIGINT or (with by_service)
// "quit" from the control pipe; meanwhile sweeps unreferenced content files
// every gc_interval seconds.
int RunServe(const ServerSettings& settings, bool by_service);

// user add/passwd/del/list and machine add/del/list.
int RunAdminCommand(const Command& command);

// gc: sweeps the finish directory once (see content_sweep.h), printing each
// file removed (or, with --dry-run, that would be) as "PATH BYTES" and then
// a summary line. Needs an existing database.
int RunGc(const Command& command);

// backup: copies the database of the data directory into a new file (see
// database_backup.h) and prints "backed up DATABASE to DEST". Never makes a
// database; may run while the server serves.
int RunBackup(const Command& command);
