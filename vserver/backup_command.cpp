/*
 * Copies a SQLite store into a new file through BackupDatabase and returns the exit status.
 * Settings that name another engine, or a source that is not there, are refused first with a
 * message of their own.
 */
#include <sys/stat.h>

#include <cstdio>

#include "vserver/commands.h"
#include "vserver/database_backup.h"
#include "vserver/settings.h"

int RunBackup(const Command& command) {
  DatabaseLocation location;
  std::string error;
  if (!StoreLocation(command.settings, &location, &error)) {
    std::fprintf(stderr, "NimboraVSService: backup: %s\n", error.c_str());
    return 1;
  }
  if (location.engine != DatabaseEngine::kSqlite) {
    std::fprintf(stderr,
                 "NimboraVSService: backup: copies SQLite stores only; back up a PostgreSQL store with "
                 "PostgreSQL's own tools (pg_dump, or its base backups)\n");
    return 1;
  }
  const std::string& source = location.target;
  struct stat info;
  // stat follows symbolic links, so a link to a regular file is accepted, while a directory or a
  // missing path stops here.
  if (stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "NimboraVSService: backup: there is no database %s\n", source.c_str());
    return 1;
  }
  if (!BackupDatabase(source, command.destination, &error)) {
    std::fprintf(stderr, "NimboraVSService: backup: %s\n", error.c_str());
    return 1;
  }
  std::printf("backed up %s to %s\n", source.c_str(), command.destination.c_str());
  return 0;
}
