/*
 * Turns the server settings into listen addresses and a store location, and prepares the
 * directories and files the store needs. The store functions share one switch, StoreIsInDataDir:
 * an empty database setting selects a SQLite file under data_dir, and other text is parsed as a
 * URL. PrepareStoreFiles works on the location StoreLocation filled in, and for a store in
 * data_dir it needs that directory to exist, which CheckDirectories sees to.
 */
#include "vserver/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::vector<std::string> ListenTexts(const ServerSettings& settings) {
  if (!settings.listen.empty()) return settings.listen;
  return {"127.0.0.1:8887", "127.0.0.1:4660"};
}

bool ParseListenAddress(const std::string& text, ListenAddress* address) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  in_addr parsed;
  // Takes numeric addresses only, so "localhost" fails here. The parsed form is dropped and the
  // text kept.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  // Checked before strtol, so no sign or space gets through and the value is at most 99999, which
  // fits a long; 65536 then fails the range check.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  long value = std::strtol(port.c_str(), nullptr, 10);
  if (value > 65535) return false;
  address->host = host;
  address->port = static_cast<uint16_t>(value);
  return true;
}

std::string DatabasePath(const std::string& data_dir) { return data_dir + "/nimbora-vs.db"; }

bool StoreLocation(const ServerSettings& settings, DatabaseLocation* location, std::string* error) {
  if (StoreIsInDataDir(settings)) {
    location->engine = DatabaseEngine::kSqlite;
    location->target = DatabasePath(settings.data_dir);
    return true;
  }
  return ParseDatabaseUrl(settings.database, location, error);
}

bool StoreIsInDataDir(const ServerSettings& settings) { return settings.database.empty(); }

bool MakeDatabaseFilesPrivate(const std::string& database, std::string* error) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = database + suffix;
    // Only the database file itself is created; a missing log file is skipped below. O_NOFOLLOW
    // makes open fail on a symbolic link, so the mode of its target is never changed.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (*suffix == '\0' ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
      if (errno == ENOENT && *suffix != '\0') continue;
      *error = "cannot open the database file '" + path + "': " + std::strerror(errno);
      return false;
    }
    // The mode passed to open affects only a file it creates, so an existing one needs this call.
    bool changed = fchmod(fd, 0600) == 0;
    // Saved because close may overwrite errno before the message is built.
    int err = errno;
    close(fd);
    if (!changed) {
      *error = "cannot make the database file '" + path + "' private: " + std::strerror(err);
      return false;
    }
  }
  return true;
}

bool MakeStoreFilesPrivate(const std::string& data_dir, std::string* error) {
  if (chmod(data_dir.c_str(), 0700) != 0) {
    *error = "cannot make the data directory '" + data_dir + "' private: " + std::strerror(errno);
    return false;
  }
  return MakeDatabaseFilesPrivate(DatabasePath(data_dir), error);
}

bool PrepareStoreFiles(const ServerSettings& settings, const DatabaseLocation& location, std::string* error) {
  if (StoreIsInDataDir(settings)) return MakeStoreFilesPrivate(settings.data_dir, error);
  if (location.engine == DatabaseEngine::kSqlite) return MakeDatabaseFilesPrivate(location.target, error);
  return true;
}

bool CheckDirectories(const ServerSettings& settings, std::string* error) {
  struct stat info;
  if (stat(settings.finish_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "the finish directory '" + settings.finish_dir + "' does not exist or is not a directory";
    return false;
  }
  if (!StoreIsInDataDir(settings)) return true;
  if (stat(settings.data_dir.c_str(), &info) != 0) {
    if (mkdir(settings.data_dir.c_str(), 0700) != 0) {
      *error = "cannot create the data directory '" + settings.data_dir + "': " + std::strerror(errno);
      return false;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    *error = "the data directory '" + settings.data_dir + "' is not a directory";
    return false;
  }
  // Writing a file is the only sure test: permission bits say nothing to root
  // and nothing about a read-only mount.
  std::string probe = settings.data_dir + "/.write-test-XXXXXX";
  // Replaces the X's in probe itself, which gives unlink the real name.
  int fd = mkstemp(probe.data());
  if (fd < 0) {
    *error = "the data directory '" + settings.data_dir + "' is not writable: " + std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}
