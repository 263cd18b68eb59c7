// nimbora: the drive program. Logs in to the version server and serves the
// store as a mounted directory until it is unmounted.
#include "svr_src/console_control.h"
#include "svr_src/startup.h"

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the mask.
  // A thread that cannot start is reported by Mount, which needs it.
  StartConsoleSignalThread();
  int exitCode = StartUp(argc, argv);
  if (exitCode == kExitSuccess) exitCode = Mount();
  return ShutDown(exitCode);
}
