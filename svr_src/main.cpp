// nimbora: the drive program. Logs in to the version server and serves the
// store as a mounted directory until it is unmounted.
#include "mybase/program_version.h"
#include "svr_src/console_control.h"
#include "svr_src/startup.h"

int main(int argc, char** argv) {
  // The usage text stays as it is; the version has a switch of its own.
  if (IsVersionRequest(argc, argv)) {
    PrintProgramVersion("nimbora");
    return 0;
  }
  // Before any other thread exists, so that every thread inherits the mask.
  // A thread that cannot start is reported by Mount, which needs it.
  StartConsoleSignalThread();
  int exitCode = StartUp(argc, argv);
  if (exitCode == kExitSuccess) exitCode = Mount();
  return ShutDown(exitCode);
}
