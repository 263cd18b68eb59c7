// The server's settings as the command line or the service configuration
// file gives them, with their defaults, and the checks made before serving.
// Read at start-up on the main thread and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vserver/database_location.h"

struct ListenAddress {
  std::string host;  // dotted IPv4 text
  uint16_t port = 0;
};

struct ServerSettings {
  // Empty means the defaults: 127.0.0.1 at the drive's port 8887 and the
  // uploader's port 4660.
  std::vector<std::string> listen;
  std::string data_dir = "/var/lib/nimbora/vserver";
  // The store as a URL (database_location.h); empty: SQLite in data_dir.
  std::string database;
  std::string finish_dir = "/var/lib/nimbora/finish";
  double token_lifetime = 3600;
  double token_grace = 30;
  std::string port_file;  // when set, receives the bound ports, one a line
  // Whether every commit waits for the disk (survives a power loss), or only
  // for the log file (survives the server's end, a kill included).
  bool sync_each_commit = false;
  // The content sweep of serve runs every gc_interval seconds (0: never) and,
  // like the gc command, removes unreferenced content files unchanged for
  // gc_grace seconds.
  double gc_interval = 6 * 3600;
  double gc_grace = 24 * 3600;
  // Connections served at once; one more is closed as soon as it is accepted.
  int max_connections = 1000;
  // Seconds a new connection has to deliver its first whole frame.
  double first_frame_timeout = 10;
  // The longest wait, in seconds, before the password check of an account or
  // address whose logins failed lately (the wait doubles with each failure;
  // 0: no wait).
  double login_delay_max = 4;
};

// The addresses to listen on, the defaults when none was given.
std::vector<std::string> ListenTexts(const ServerSettings& settings);

// "A.B.C.D:PORT" with a port from 0 (any free one) to 65535.
bool ParseListenAddress(const std::string& text, ListenAddress* address);

// The database file inside the data directory.
std::string DatabasePath(const std::string& data_dir);

// The store the settings name: database when set, else the database file
// inside the data directory. False with a message for a malformed URL.
bool StoreLocation(const ServerSettings& settings, DatabaseLocation* location, std::string* error);

// Whether the store is the database file of the data directory, which the
// server makes and keeps private itself (MakeStoreFilesPrivate).
bool StoreIsInDataDir(const ServerSettings& settings);

// Makes the data directory its owner's alone (0700) and the database file
// with its log files (0600), the file made when missing, before SQLite opens
// it: SQLite gives the log files the database's mode, and its own default
// would let every local user read the password hashes. Whatever modes they
// had before are replaced. False with a message.
bool MakeStoreFilesPrivate(const std::string& data_dir, std::string* error);

// The same for a SQLite file named by the settings' database URL: the file
// and its log files only (the directory is the user's choice), made when
// missing. Nothing for PostgreSQL.
bool MakeDatabaseFilesPrivate(const std::string& database, std::string* error);
bool PrepareStoreFiles(const ServerSettings& settings, const DatabaseLocation& location, std::string* error);

// The finish directory must exist; the data directory, when it holds the
// store, is made when missing (its parent must exist) and must be writable.
// False with a message.
bool CheckDirectories(const ServerSettings& settings, std::string* error);
