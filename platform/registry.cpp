#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/textcodec.h"
#include "platform/winerror.h"

namespace {

constexpr const char* kDefaultRegistryRoot = "/etc/nimbora/registry";

// A key or value name that a directory entry cannot carry unchanged ("", ".",
// "..", or one holding '/') names nothing in this store.
bool IsStorableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Builds <root>/<root key>/<subkey parts...>/<value>; false when a part cannot
// be stored as a file name.
bool ValueFilePath(HKEY root, const wchar_t* subkey, const wchar_t* valueName, std::string* path) {
  *path = RegistryRoot();
  *path += '/';
  *path += root;
  std::string key = subkey != nullptr ? WideToUtf8String(subkey) : std::string();
  size_t begin = 0;
  while (begin <= key.size()) {
    size_t end = key.find('\\', begin);
    if (end == std::string::npos) end = key.size();
    std::string part = key.substr(begin, end - begin);
    // Empty parts (a leading, trailing or doubled backslash) are skipped.
    if (!part.empty()) {
      if (!IsStorableName(part)) return false;
      *path += '/';
      *path += part;
    }
    begin = end + 1;
  }
  // A null or empty value name is the key's default value.
  std::string value = valueName != nullptr && valueName[0] != L'\0'
                          ? WideToUtf8String(valueName)
                          : std::string("(Default)");
  if (!IsStorableName(value)) return false;
  *path += '/';
  *path += value;
  return true;
}

uint32_t RegistryErrorFromErrno(int err) {
  if (err == ENOENT || err == ENOTDIR || err == EISDIR) return ERROR_FILE_NOT_FOUND;
  return WinErrorFromErrno(err);
}

}  // namespace

const char* RegistryRoot() {
  const char* root = std::getenv("NIMBORA_REGISTRY_ROOT");
  return root != nullptr && root[0] != '\0' ? root : kDefaultRegistryRoot;
}

uint32_t RegQueryValueData(HKEY root, const wchar_t* subkey, const wchar_t* valueName,
                           void* data, uint32_t* size) {
  if (root == nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (!ValueFilePath(root, subkey, valueName, &path)) return ERROR_FILE_NOT_FOUND;

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RegistryErrorFromErrno(errno);
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // A directory under a key is a subkey, not a value.
    close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  if (info.st_size > UINT32_MAX) {
    close(fd);
    return ERROR_MORE_DATA;
  }
  auto needed = static_cast<uint32_t>(info.st_size);
  if (data == nullptr) {
    // Only the size was asked for.
    if (size != nullptr) *size = needed;
    close(fd);
    return ERROR_SUCCESS;
  }
  if (needed > *size) {
    *size = needed;
    close(fd);
    return ERROR_MORE_DATA;
  }
  uint32_t done = 0;
  auto* bytes = static_cast<unsigned char*>(data);
  while (done < needed) {
    ssize_t got = read(fd, bytes + done, needed - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      uint32_t code = WinErrorFromErrno(errno);
      close(fd);
      return code;
    }
    if (got == 0) break;  // shrank since fstat: report what is there
    done += static_cast<uint32_t>(got);
  }
  close(fd);
  *size = done;
  return ERROR_SUCCESS;
}
