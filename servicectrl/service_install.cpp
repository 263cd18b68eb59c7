/*
 * Adds this program to the service manager's entries or removes it again. Both routines open the
 * manager, then the service entry, and close whatever they opened on each way out, the service
 * before the manager. Failures are only printed, so a caller learns nothing from the return.
 */
#include "servicectrl/service_install.h"

#include <cstdio>

#include "platform/service/process.h"
#include "platform/service/service_manager.h"
#include "platform/textcodec.h"
#include "platform/winerror.h"
#include "servicectrl/service_state.h"

namespace {

constexpr char kServiceDescription[] =
    "Nimbora Server Version and Data Manager Service which providing excellent experience on "
    "private cloud service";
constexpr size_t kMaxPathChars = 260;  // 259 characters and a terminator

int LastErrorCode() { return static_cast<int>(GetLastError()); }

}  // namespace

void InstallService() {
  std::string programPath = ProgramFilePath();
  // A path that is empty or has 260 or more wide characters ends the installation before the
  // manager is opened.
  if (programPath.empty() || Utf8ToWideString(programPath.c_str()).size() >= kMaxPathChars) return;

  ServiceManager* manager = OpenServiceManager();
  if (manager == nullptr) return;

  ServiceEntry* service = CreateService(manager, kServiceName, kServiceName, programPath.c_str());
  if (service == nullptr) {
    // The error code is fetched before the manager is closed, since closing could change it.
    std::printf("CreateService failed (%d)\n", LastErrorCode());
    CloseServiceHandle(manager);
    return;
  }
  std::printf("Service installed successfully\n");
  // The result is not examined: success has already been printed, and the entry stays whether or
  // not the description is set.
  SetServiceDescription(service, kServiceDescription);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

void UninstallService() {
  ServiceManager* manager = OpenServiceManager();
  if (manager == nullptr) {
    std::printf("OpenSCManager failed (%d)\n", LastErrorCode());
    return;
  }
  ServiceEntry* service = OpenService(manager, kServiceName);
  if (service == nullptr) {
    std::printf("OpenService failed (%d)\n", LastErrorCode());
    CloseServiceHandle(manager);
    return;
  }
  if (DeleteService(service)) {
    std::printf("Service deleted successfully\n");
  } else {
    std::printf("DeleteService failed (%d)\n", LastErrorCode());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}
