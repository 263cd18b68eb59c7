// UploaderSettings: the bulk uploader's one process-wide settings record.
// It is filled from the defaults and then from the command line on the main
// thread before any other thread exists, and only read afterwards, so any
// thread may read it once the run has started.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacities in units (wide characters or bytes), terminator included.
// Paths as Linux limits them: PATH_MAX with its terminator, 4,095 characters
// at most.
constexpr size_t kPathCapacity = 4096;
constexpr size_t kAddressCapacity = 32;    // vs_ip
constexpr size_t kAccountCapacity = 256;   // account
constexpr size_t kPasswordCapacity = 128;  // password

constexpr int32_t kDefaultPort = 4660;

// What a run does with a top directory that already exists (/k): without
// /k it is refused; with it the run continues into it and skips the files
// whose latest version in the store is the local file's, judged by size and
// modification time (quick) or by digest (digest).
enum class KeepMode : int32_t { kNone = 0, kQuick, kDigest };

struct UploaderSettings {
  wchar_t FinishDirectory[kPathCapacity];
  wchar_t TempDirectory[kPathCapacity];  // accepted like the drive's option, never read
  wchar_t dir[kPathCapacity];            // the input directory
  int32_t targetDirId;                   // (-1, -1): make a one-way root
  int32_t targetGroupId;
  char vs_ip[kAddressCapacity];
  int32_t vs_port;
  char account[kAccountCapacity];
  char password[kPasswordCapacity];
  bool traceOn;
  wchar_t debugLogPath[kPathCapacity];
  KeepMode keep;
};

extern UploaderSettings g_UploaderSettings;

// Environment variable that supplies the password when the command line names
// none; no password is built in.
constexpr const char* kPasswordEnvironment = "NIMBORA_PASSWORD";

// Puts the defaults into g_UploaderSettings. The default password comes from
// NIMBORA_PASSWORD; when that is unset or does not fit, the password is empty
// (and the login will fail). Returns false when the variable was set but too
// long, after saying so on standard error.
bool ResetUploaderSettings();
