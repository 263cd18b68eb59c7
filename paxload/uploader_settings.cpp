/*
 * Fills the process-wide settings record with built-in paths, target, address, port and account,
 * then takes the password from the environment, refusing one of 128 bytes or more because the
 * terminator must fit too.
 */
#include "paxload/uploader_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "build_settings.h"

UploaderSettings g_UploaderSettings;

namespace {

constexpr const wchar_t* kDefaultFinishDirectory = L"/var/lib/nimbora/finish";
constexpr const wchar_t* kDefaultTempDirectory = L"/var/lib/nimbora/tmp";
constexpr const char* kDefaultAddress = "127.0.0.1";

}  // namespace

bool ResetUploaderSettings() {
  UploaderSettings& s = g_UploaderSettings;
  // Must come first: it leaves the password empty for both early returns, and the input directory
  // and log path empty.
  std::memset(&s, 0, sizeof s);
  std::wcscpy(s.FinishDirectory, kDefaultFinishDirectory);
  std::wcscpy(s.TempDirectory, kDefaultTempDirectory);
  s.targetDirId = -1;
  s.targetGroupId = -1;
  std::strcpy(s.vs_ip, kDefaultAddress);
  s.vs_port = kDefaultPort;
  static_assert(sizeof(NIMBORA_DEFAULT_ACCOUNT) <= kAccountCapacity);
  std::strcpy(s.account, NIMBORA_DEFAULT_ACCOUNT);

  const char* password = std::getenv(kPasswordEnvironment);
  if (password == nullptr) return true;
  if (std::strlen(password) >= kPasswordCapacity) {
    std::fprintf(stderr, "Value of %s too long, at most %zu bytes!\n", kPasswordEnvironment,
                 kPasswordCapacity - 1);
    return false;
  }
  std::strcpy(s.password, password);
  return true;
}
