// Where the store lives, as the command line and the service configuration
// name it: "sqlite:PATH" (one SQLite file) or a PostgreSQL connection URL
// ("postgresql://..." or "postgres://..."). Plain values, usable from any
// thread.
#pragma once

#include <string>

enum class DatabaseEngine { kSqlite, kPostgres };

struct DatabaseLocation {
  DatabaseEngine engine = DatabaseEngine::kSqlite;
  // The SQLite file's path, or the whole PostgreSQL URL (for libpq).
  std::string target;
};

// False with a message when url names neither engine or names no file.
bool ParseDatabaseUrl(const std::string& url, DatabaseLocation* location, std::string* error);

// The location as it may be logged: a PostgreSQL URL's password (in its
// user information or a password= parameter) is replaced by "***".
std::string DescribeLocation(const DatabaseLocation& location);

// text (a message of libpq, which may quote parts of the URL it could not
// read) with every password of the location's URL replaced by "***".
std::string HidePasswords(const DatabaseLocation& location, std::string text);
