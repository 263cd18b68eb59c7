// Installing and removing the service's registration with the service
// manager (a systemd unit). Both print their results to standard output.
// Run from the program's main thread only.
#pragma once

// Registers the service to run this program at system start. Prints
// "Service installed successfully" or "CreateService failed (CODE)"; prints
// nothing when the program's path or the service manager cannot be had.
void InstallService();

// Removes the registration. Prints "Service deleted successfully" or the
// failing step with its code: OpenSCManager, OpenService, DeleteService.
void UninstallService();
