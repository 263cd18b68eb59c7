/*
 * Registers services by writing systemd unit files and the links that enable them. A manager
 * handle carries the unit directory, and service handles made from it carry the paths of one unit
 * and its link, so the later calls work on the file system alone. Creating checks the texts,
 * writes the unit exclusively and then links it, undoing the unit if the link fails; deleting goes
 * the other way round. Failures pass through Fail, which sets the last error that callers read
 * after a false or null result.
 */
#include "platform/service/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/winerror.h"

struct ServiceManager {
  // Read from the environment once, at opening; later changes to the variable do not affect an
  // open manager.
  std::string unitDirectory;
};

struct ServiceEntry {
  std::string unitPath;
  std::string wantsLink;
  std::string description;
  // Filled by CreateService only. An entry from OpenService leaves it empty, and
  // SetServiceDescription relies on that to tell the two apart.
  std::string programPath;
};

namespace {

constexpr char kDefaultUnitDirectory[] = "/etc/systemd/system";
constexpr char kWantsDirectory[] = "multi-user.target.wants";
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceExists = 1073;

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

bool FailWithErrno(int err) { return Fail(WinErrorFromErrno(err)); }

// The name becomes part of a file name, so a '/' could place the unit in another directory.
bool ValidServiceName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strpbrk(name, "/\n\r") == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// A line break would end the value, and the text after it would be read as a setting of its own.
bool ValidUnitText(const std::string& text) { return text.find_first_of("\n\r") == std::string::npos; }

// systemd expands %-specifiers in every value; %% stands for a plain %.
std::string EscapeSpecifiers(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

// The program path as one double-quoted word of an ExecStart= line: quotes
// and backslashes escaped, $ doubled so that no variable is expanded.
std::string QuotedCommandWord(const std::string& path) {
  std::string quoted = "\"";
  // The two passes change different characters, so neither escapes the other's output: /a$b%c"d
  // first becomes /a$b%%c"d and then "/a$$b%%c\"d".
  for (char c : EscapeSpecifiers(path)) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

std::string UnitText(const ServiceEntry& service) {
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(service.description) + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + QuotedCommandWord(service.programPath) + "\n"
         "KillMode=process\n"
         "LimitNOFILE=" + std::to_string(kServiceDescriptorLimit) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// A single write may take only part of the text, so the loop goes on from what was accepted. On
// failure errno is left for the caller.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

// Writes the unit; with exclusive set an existing unit is an error, otherwise
// it is replaced in one step (a reader never sees half a file).
bool WriteUnit(const ServiceEntry& service, bool exclusive) {
  // The replacement is written beside the unit, in the same directory, so that rename stays within
  // one file system and can swap it in atomically.
  std::string target = exclusive ? service.unitPath : service.unitPath + ".new";
  // O_EXCL makes the existence test and the creation one step, so of two concurrent creators only
  // one succeeds.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = open(target.c_str(), flags, 0644);
  if (fd < 0) return errno == EEXIST ? Fail(kErrorServiceExists) : FailWithErrno(errno);
  bool written = WriteAll(fd, UnitText(service));
  // Saved at once, because close and unlink below may change errno. A close error is recorded only
  // if the write had succeeded, which keeps the first cause.
  int writeErr = errno;
  if (close(fd) != 0 && written) {
    written = false;
    writeErr = errno;
  }
  if (written && !exclusive && rename(target.c_str(), service.unitPath.c_str()) != 0) {
    written = false;
    writeErr = errno;
  }
  if (!written) {
    // With exclusive set this is the file just created here, since an existing one already failed
    // at open; otherwise it is the .new file, and the old unit stays in place.
    unlink(target.c_str());
    return FailWithErrno(writeErr);
  }
  return true;
}

bool Enable(const ServiceEntry& service, const std::string& unitDirectory) {
  std::string wants = unitDirectory + "/" + kWantsDirectory;
  // EEXIST is fine: the wants directory is shared with other units.
  if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return FailWithErrno(errno);
  if (symlink(service.unitPath.c_str(), service.wantsLink.c_str()) != 0 && errno != EEXIST) {
    return FailWithErrno(errno);
  }
  return true;
}

// Fills in the paths only and does not check the name, so callers run ValidServiceName first. The
// caller owns the result.
ServiceEntry* NewEntry(const ServiceManager& manager, const char* serviceName) {
  std::string unitName = std::string(serviceName) + ".service";
  auto* service = new ServiceEntry;
  service->unitPath = manager.unitDirectory + "/" + unitName;
  service->wantsLink = manager.unitDirectory + "/" + kWantsDirectory + "/" + unitName;
  return service;
}

}  // namespace

std::string UnitDirectory() {
  const char* configured = std::getenv("NIMBORA_UNIT_DIR");
  // An empty variable counts as unset.
  return configured != nullptr && configured[0] != '\0' ? configured : kDefaultUnitDirectory;
}

ServiceManager* OpenServiceManager() {
  std::string directory = UnitDirectory();
  struct stat info{};
  if (stat(directory.c_str(), &info) != 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  if (!S_ISDIR(info.st_mode)) {
    Fail(ERROR_DIRECTORY);
    return nullptr;
  }
  // Adding and removing entries needs write permission on the directory, and reaching them by name
  // needs search permission.
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new ServiceManager{directory};
}

ServiceEntry* CreateService(ServiceManager* manager, const char* serviceName,
                            const char* displayName, const char* programPath) {
  if (manager == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The null tests come first because ValidUnitText builds a std::string from the pointer.
  if (!ValidServiceName(serviceName) || displayName == nullptr || programPath == nullptr ||
      !ValidUnitText(displayName) || !ValidUnitText(programPath) || programPath[0] != '/') {
    Fail(ERROR_INVALID_NAME);
    return nullptr;
  }
  ServiceEntry* service = NewEntry(*manager, serviceName);
  service->description = displayName;
  service->programPath = programPath;
  if (!WriteUnit(*service, true)) {
    delete service;
    return nullptr;
  }
  if (!Enable(*service, manager->unitDirectory)) {
    uint32_t code = GetLastError();
    // Without this a retry would meet its own leftover unit and fail with 1073. The code of the
    // first failure is kept across the clean-up.
    unlink(service->unitPath.c_str());
    delete service;
    SetLastError(code);
    return nullptr;
  }
  return service;
}

ServiceEntry* OpenService(ServiceManager* manager, const char* serviceName) {
  if (manager == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!ValidServiceName(serviceName)) {
    Fail(kErrorServiceDoesNotExist);
    return nullptr;
  }
  ServiceEntry* service = NewEntry(*manager, serviceName);
  struct stat info{};
  // lstat does not follow links, so a unit path that is itself a symbolic link is reported as not
  // existing.
  if (lstat(service->unitPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    delete service;
    Fail(kErrorServiceDoesNotExist);
    return nullptr;
  }
  return service;
}

bool SetServiceDescription(ServiceEntry* service, const char* description) {
  if (service == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (description == nullptr || !ValidUnitText(description)) return Fail(ERROR_INVALID_PARAMETER);
  if (service->programPath.empty()) {
    // Opened, not created: the program path is only in the unit itself.
    return Fail(ERROR_NOT_SUPPORTED);
  }
  service->description = description;
  // The unit is built anew from the entry, not edited in place, which is why the program path must
  // be known.
  return WriteUnit(*service, false);
}

bool DeleteService(ServiceEntry* service) {
  if (service == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // The link goes first, so a failure at the second step leaves a unit that is merely not enabled,
  // not a link to nothing. A link already missing is no error.
  if (unlink(service->wantsLink.c_str()) != 0 && errno != ENOENT) return FailWithErrno(errno);
  if (unlink(service->unitPath.c_str()) != 0) {
    return errno == ENOENT ? Fail(kErrorServiceDoesNotExist) : FailWithErrno(errno);
  }
  return true;
}

void CloseServiceHandle(ServiceManager* manager) { delete manager; }

// Frees the handle only; the unit on disk stays, and after DeleteService the handle must still be
// closed.
void CloseServiceHandle(ServiceEntry* service) { delete service; }
