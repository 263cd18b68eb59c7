/*
 * Loads a password and an optional user name from a key=value file. The file is opened first and
 * then judged through its descriptor by type, owner, mode and size; the first check to fail
 * supplies the reason. Parsing starts only once the text is in memory and the descriptor is
 * closed.
 */
#include "packaging/mount_helper/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace {

// A credentials file holds two short lines; anything longer is not one.
constexpr off_t kMaxCredentialsBytes = 64 * 1024;

}  // namespace

bool ReadCredentials(const std::string& path, uid_t caller_uid, Credentials* credentials, std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open the credentials file '" + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat info;
  std::string refusal;
  // Examining the descriptor, not the path, ties the checks to the very file that is read, even if
  // the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) {
    refusal = std::string("cannot examine it: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "it is not a regular file";
  } else if (info.st_uid != caller_uid && info.st_uid != 0) {
    refusal = "it belongs to user " + std::to_string(info.st_uid) + ", neither you nor root";
  } else if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    refusal = std::string("its mode ") + mode + " lets group or others at it; make it 0600 (chmod 600 '" + path +
              "')";
  } else if (info.st_size > kMaxCredentialsBytes) {
    refusal = "it is too large to be one";
  }
  std::string text;
  if (refusal.empty()) {
    text.resize(static_cast<size_t>(info.st_size));
    ssize_t n = read(fd, text.data(), text.size());
    if (n < 0) refusal = std::string("cannot read it: ") + std::strerror(errno);
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  }
  close(fd);
  if (!refusal.empty()) {
    *error = "refusing the credentials file '" + path + "': " + refusal;
    return false;
  }

  *credentials = Credentials{};
  bool have_password = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' separates, so "password=a=b" gives the value "a=b".
    size_t equals = line.find('=');
    std::string key = line.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (key == "password") {
      credentials->password = value;
      have_password = true;
    } else if (key == "username" || key == "user") {
      credentials->username = value;
    } else {
      *error = "the credentials file '" + path + "' has a line that is not username=, user= or password=";
      return false;
    }
  }
  // A flag is needed because "password=" is accepted as an empty password, which the stored string
  // could not tell from a missing line.
  if (!have_password) {
    *error = "the credentials file '" + path + "' has no password= line";
    return false;
  }
  return true;
}
