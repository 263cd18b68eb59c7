/*
 * Turns a mount request into the argument list for the drive, or into one sentence saying why it
 * is refused. PlanMount checks the source first, then the mount point, then walks the options from
 * left to right and stops at the first bad one. An option is tested as a password, then as a drive
 * option, then as a generic one, and that order decides which message the caller sees. The helpers
 * keep no state between calls; what is found goes into the caller's plan and error string.
 */
#include "packaging/mount_helper/mount_options.h"

#include <cstdlib>
#include <set>
#include <string_view>

namespace {

// Empty pieces are dropped, so ",,user=bob,," yields just user=bob and an empty text yields
// nothing. There is no escaping: a comma always ends an option, so a value cannot contain one.
std::vector<std::string> SplitOptions(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

// Options that mount(8), systemd or the kernel's generic flags own: they
// mean nothing to the drive and are passed over.
bool IsGenericOption(const std::string& name) {
  static const std::set<std::string, std::less<>> kGeneric = {
      "_netdev", "auto",     "noauto",    "nofail",  "defaults",   "rw",      "user",    "nouser",
      "users",   "owner",    "group",     "exec",    "noexec",     "suid",    "nosuid",  "dev",
      "nodev",   "atime",    "noatime",   "relatime", "norelatime", "strictatime", "nostrictatime",
      "lazytime", "nolazytime", "diratime", "nodiratime", "sync", "async", "dirsync", "loud",
      "silent",  "mand",     "nomand",    "iversion", "noiversion", "bg", "fg"};
  if (kGeneric.count(name) != 0) return true;
  // x-systemd.automount, x-systemd.mount-timeout=..., comment=systemd.* and
  // every other x- option are read by other programs from fstab.
  return name.rfind("x-", 0) == 0 || name == "comment";
}

bool IsPasswordOption(const std::string& name) {
  return name == "password" || name == "pass" || name == "passwd" || name == "pw";
}

// The two-character limit keeps atoi far from overflow; "11" passes it and fails only the final
// range check, after *threads has been written. A sign is not a digit, so "-1" is refused.
bool ParseThreads(const std::string& text, int* threads) {
  if (text.empty() || text.size() > 2) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *threads = std::atoi(text.c_str());
  return *threads <= 10;
}

bool SplitSource(const std::string& source, std::string* server, std::string* port) {
  // The last colon splits the text, so the server part may itself contain colons: "::1:8887" gives
  // "::1" and "8887".
  size_t colon = source.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *server = source.substr(0, colon);
  *port = source.substr(colon + 1);
  if (port->empty() || port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  int number = std::atoi(port->c_str());
  return number >= 1 && number <= 65535 && server->find('/') == std::string::npos;
}

}  // namespace

bool PlanMount(const MountRequest& request, MountPlan* plan, std::string* error) {
  *plan = MountPlan{};
  std::string server, port;
  if (!SplitSource(request.source, &server, &port)) {
    *error = "the source '" + request.source + "' is not SERVER:PORT (for example 192.0.2.7:8887)";
    return false;
  }
  if (request.mount_point.empty() || request.mount_point[0] != '/') {
    *error = "the mount point '" + request.mount_point + "' is not an absolute path";
    return false;
  }
  std::vector<std::string> args = {"/s", server, "/p", port, "/l", request.mount_point};
  std::string temp_dir = kDefaultDriveTempDir;
  std::set<std::string> seen;
  for (const std::string& option : SplitOptions(request.options)) {
    size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    const bool has_value = equals != std::string::npos;
    const std::string value = has_value ? option.substr(equals + 1) : "";
    // Tested before the sloppy check, so mount -s does not let a password through. The message
    // leaves out the option text so that the value is not echoed.
    if (IsPasswordOption(name)) {
      *error = "a password is never taken from the command line or fstab; put it in a file of mode 0600 "
               "(a line password=SECRET) and name it with credentials=FILE";
      return false;
    }
    // A bare user is mount's own flag and falls through to the generic list; only user=NAME
    // belongs to the drive.
    const bool drive_option = name == "user" ? has_value
                                             : (name == "finish" || name == "temp" || name == "threads" ||
                                                name == "credentials" || name == "log");
    if (!drive_option) {
      if (IsGenericOption(name) || request.sloppy) continue;
      if (name == "ro") {
        *error = "the drive has no read-only mode (option 'ro')";
      } else {
        *error = "unknown option '" + option +
                 "' (the drive's options are user=, finish=, temp=, threads=, credentials=, log=)";
      }
      return false;
    }
    if (!has_value || value.empty()) {
      *error = "option '" + name + "' needs a value (" + name + "=...)";
      return false;
    }
    if (!seen.insert(name).second) {
      *error = "option '" + name + "' is given twice";
      return false;
    }
    if (name == "user") {
      args.insert(args.end(), {"/u", value});
      plan->account_given = true;
    } else if (name == "finish" || name == "temp") {
      if (value[0] != '/') {
        *error = "option '" + name + "' needs an absolute directory, not '" + value + "'";
        return false;
      }
      args.insert(args.end(), {name == "finish" ? "/f" : "/t", value});
      if (name == "temp") temp_dir = value;
    } else if (name == "threads") {
      int threads = 0;
      if (!ParseThreads(value, &threads)) {
        *error = "option 'threads' takes a number from 0 to 10, not '" + value + "'";
        return false;
      }
      // Rebuilt from the number, so threads=04 is passed on as 4.
      args.insert(args.end(), {"/h", std::to_string(threads)});
    } else if (name == "credentials") {
      plan->credentials_file = value;
    } else if (name == "log") {
      plan->log_file = value;
    }
  }
  // Done after the loop so that the order of temp= and log= does not matter: temp=/srv/t alone
  // gives /srv/t/nimbora-mount.log.
  if (plan->log_file.empty()) plan->log_file = temp_dir + "/nimbora-mount.log";
  plan->drive_args = std::move(args);
  return true;
}
