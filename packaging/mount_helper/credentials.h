// The mount helper's credentials file: "key=value" lines, "password=SECRET"
// and optionally "username=NAME" (or "user=NAME"); blank lines and lines
// starting with '#' are skipped, and the value runs to the end of its line.
// The file must be a regular file owned by the calling user or by root, with
// no permission for group or others (0600 or 0400): it is refused otherwise,
// before a byte of it is read. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

struct Credentials {
  std::string username;  // empty when the file names none
  std::string password;
};

// Reads the file as the process may (it opens with O_NOFOLLOW: a symbolic
// link is refused). caller_uid is the user the mount runs for. False with
// one sentence in *error.
bool ReadCredentials(const std::string& path, uid_t caller_uid, Credentials* credentials, std::string* error);
