// NimboraServiceCtrl: "install" or "delete" (any letter case) registers or
// removes the service; anything else runs it under the service manager.
// The exit code is 0 in every case. A version switch alone ("--version",
// "-v", "/v") prints the version.
#include <strings.h>

#include "mybase/program_version.h"
#include "platform/service/service_dispatcher.h"
#include "servicectrl/service_host.h"
#include "servicectrl/service_install.h"
#include "servicectrl/service_state.h"

int main(int argc, char** argv) {
  if (IsVersionRequest(argc, argv)) {
    PrintProgramVersion("NimboraServiceCtrl");
    return 0;
  }
  const char* command = argc > 1 ? argv[1] : "";
  if (strcasecmp(command, "install") == 0) {
    InstallService();
    return 0;
  }
  if (strcasecmp(command, "delete") == 0) {
    UninstallService();
    return 0;
  }
  if (!StartServiceCtrlDispatcher(kServiceName, ServiceMain)) {
    ReportFailure("StartServiceCtrlDispatcher");
  }
  return 0;
}
