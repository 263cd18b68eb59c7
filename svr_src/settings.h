// The drive program's settings and the command line that fills them.
// A Settings record is plain data; the process-wide one (drive_globals.h) is
// written only during start-up and read by every operation afterwards, so it
// needs no lock. ParseCommandLine runs on the main thread before any other
// thread that reads the settings exists.
#pragma once

#include <string>

// Longest local path, mount point or debug-file path the drive accepts: 259
// characters (a 260-unit buffer with its terminator).
constexpr size_t kMaxWidePathChars = 259;

// Capacities of the narrow values in bytes, terminator included; longer values
// are cut to capacity - 1 bytes (never inside a UTF-8 sequence).
constexpr size_t kServerAddressCapacity = 32;
constexpr size_t kAccountCapacity = 256;
constexpr size_t kPasswordCapacity = 128;

struct Settings {
  std::wstring FinishDirectory = L"/var/lib/nimbora/finish";
  std::wstring TempDirectory = L"/var/lib/nimbora/tmp";
  std::wstring MountPoint = L"/mnt/nimbora";
  std::string vs_ip = "127.0.0.1";
  int vs_port = 8887;
  int vs_client_port = 8886;  // accepted and range-checked; nothing else uses it
  std::string account;        // the build's default account
  std::string password;       // env NIMBORA_PASSWORD; empty when unset
  int mount_mode = 1;
  int thread_count = 1;
  bool debug = false;
  std::wstring debug_file;
};

// The settings before the command line: the defaults above, the build's
// default account and the password from the environment.
Settings DefaultSettings();

enum class ParseResult {
  kOk,
  kUsage,          // too few arguments, or an option without its value
  kUnknownOption,  // an option letter the program does not know
  kValueTooLong,   // a path over kMaxWidePathChars characters (never cut short)
};

// Reads "option value" pairs from argv[1] on into *settings. Only the second
// character of an option is examined, folded to lower case. Numbers outside
// their range (or not numbers at all) are ignored. On any result but kOk the
// reason has been written to standard error (the usage text, "unknown
// command: ..." or the over-long option) and start-up must stop.
ParseResult ParseCommandLine(int argc, char** argv, Settings* settings);

// Writes the usage text to standard error in one piece.
void PrintUsage();
