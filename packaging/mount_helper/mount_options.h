// What "mount -t nimbora SERVER:PORT DIR -o OPTIONS" asks of the drive: the
// mount helper's arguments translated to the drive's own switches. Plain
// data and pure functions; any thread.
//
// Options of the drive:  user=NAME -> /u, finish=DIR -> /f, temp=DIR -> /t,
// threads=N -> /h (0..10), credentials=FILE (the password, read by the
// helper and handed over in the drive's environment), log=FILE (where the
// drive's output goes). SERVER:PORT gives /s and /p, DIR gives /l.
// Options that belong to mount, systemd or other programs (_netdev, noauto,
// nofail, x-systemd.*, defaults, rw, atime and device flags ...) are ignored
// as other network file systems ignore them. A password on the command line
// is always refused; an unknown option is refused unless the call is sloppy
// (mount -s).
#pragma once

#include <string>
#include <vector>

struct MountRequest {
  std::string source;       // SERVER:PORT
  std::string mount_point;  // absolute directory
  std::string options;      // the -o text, comma-separated
  bool sloppy = false;      // -s: unknown options are ignored
};

struct MountPlan {
  std::vector<std::string> drive_args;  // after the program name
  std::string credentials_file;         // empty: no credentials option
  std::string log_file;                 // the drive's output
  bool account_given = false;           // user= was among the options
};

// Default temporary directory of the drive; the log goes there unless log=
// names a file.
constexpr const char* kDefaultDriveTempDir = "/var/lib/nimbora/tmp";

// Fills *plan, or returns false with one clear sentence in *error.
bool PlanMount(const MountRequest& request, MountPlan* plan, std::string* error);
