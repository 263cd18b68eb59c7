// NimboraVSService: the version server. See commands.h for what it does and
// command_line.h for how it is called; the service controller starts it with
// the single argument "runbyservice".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vserver/command_line.h"
#include "vserver/commands.h"
#include "vserver/service_config.h"

namespace {

const char kServiceMarker[] = "runbyservice";

// The controller passes {"runbyservice"} as the whole argument vector; a
// shell user may also type "NimboraVSService runbyservice".
bool StartedByService(int argc, char** argv) {
  if (argc == 1 && std::strcmp(argv[0], kServiceMarker) == 0) return true;
  return argc == 2 && std::strcmp(argv[1], kServiceMarker) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool by_service = StartedByService(argc, argv);
  if (by_service) {
    std::string error;
    std::string path = ProgramDirectory() + "/NimboraVSService.conf";
    if (!ReadServiceConfig(path, &args, &error)) {
      std::fprintf(stderr, "NimboraVSService: %s\n", error.c_str());
      return 1;
    }
  }
  Command command = ParseCommandLine(args);
  switch (command.kind) {
    case CommandKind::kExit: return command.exit_code;
    case CommandKind::kServe: return RunServe(command.settings, by_service);
    case CommandKind::kGc: return RunGc(command);
    case CommandKind::kBackup: return RunBackup(command);
    default: return RunAdminCommand(command);
  }
}
