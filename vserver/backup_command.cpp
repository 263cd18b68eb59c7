#include <sys/stat.h>

#include <cstdio>

#include "vserver/commands.h"
#include "vserver/database_backup.h"
#include "vserver/settings.h"

int RunBackup(const Command& command) {
  const std::string source = DatabasePath(command.settings.data_dir);
  struct stat info;
  if (stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "NimboraVSService: backup: there is no database %s\n", source.c_str());
    return 1;
  }
  std::string error;
  if (!BackupDatabase(source, command.destination, &error)) {
    std::fprintf(stderr, "NimboraVSService: backup: %s\n", error.c_str());
    return 1;
  }
  std::printf("backed up %s to %s\n", source.c_str(), command.destination.c_str());
  return 0;
}
