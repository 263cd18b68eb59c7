// The registration side of the service control manager over systemd unit
// files. A service NAME is the unit file "NAME.service" in the unit directory
// (env NIMBORA_UNIT_DIR, default /etc/systemd/system): a notify-type service
// whose ExecStart runs the program's full path, with the description as its
// Description=, KillMode=process (stopping the service ends only its own
// process, not the servers it started), LimitNOFILE= kServiceDescriptorLimit
// (the service and the servers it starts inherit it: a server serving many
// connections needs far more than the usual 1,024), and enabled for
// multi-user.target
// through the link "multi-user.target.wants/NAME.service". systemd reads a
// new unit when it is next started or at the next boot.
//
// Handles are owned by the caller and closed with CloseServiceHandle; one
// thread uses a handle at a time. Failures set the platform's last error
// (platform/winerror.h) to the codes callers report: 5 when the unit
// directory cannot be written, 1073 for a unit that already exists, 1060 for
// a unit that does not.
#pragma once

// The descriptor limit (soft and hard) the unit gives the service.
constexpr int kServiceDescriptorLimit = 65536;

#include <string>

struct ServiceManager;
struct ServiceEntry;

// The unit directory in force (environment or default).
std::string UnitDirectory();

// Opens the manager for changes: null (5) unless the unit directory exists
// and this process may create and remove files in it.
ServiceManager* OpenServiceManager();

// Writes the unit of a new service running programPath (an absolute path,
// written quoted with every character kept). Null with 1073 when the unit
// exists, 123 for a name or path a unit file cannot hold (a '/' in the name,
// a line break anywhere), or the system's code.
ServiceEntry* CreateService(ServiceManager* manager, const char* serviceName,
                            const char* displayName, const char* programPath);

// Opens an installed service; null with 1060 when its unit does not exist.
ServiceEntry* OpenService(ServiceManager* manager, const char* serviceName);

// Replaces the service's description (its Description= line).
bool SetServiceDescription(ServiceEntry* service, const char* description);

// Removes the service's unit and its enabling link; 1060 when already gone.
bool DeleteService(ServiceEntry* service);

void CloseServiceHandle(ServiceManager* manager);
void CloseServiceHandle(ServiceEntry* service);
