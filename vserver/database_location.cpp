#include "vserver/database_location.h"

#include <vector>

namespace {

constexpr char kSqlitePrefix[] = "sqlite:";
const char* const kPostgresSchemes[] = {"postgresql://", "postgres://"};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Masks the value of every password=... parameter of the query part.
std::string MaskPasswordParameters(std::string url) {
  const std::string key = "password=";
  size_t query = url.find('?');
  for (size_t at = query; at != std::string::npos && at < url.size();) {
    size_t begin = at + 1;
    size_t end = url.find('&', begin);
    if (end == std::string::npos) end = url.size();
    if (url.compare(begin, key.size(), key) == 0) {
      url.replace(begin + key.size(), end - begin - key.size(), "***");
      end = url.find('&', begin);
    }
    at = end;
  }
  return url;
}

// The passwords a URL holds: in its user information and in password=
// parameters, as written (percent-encoding included).
std::vector<std::string> PasswordsOf(const std::string& url) {
  std::vector<std::string> passwords;
  size_t authority = url.find("://");
  if (authority == std::string::npos) return passwords;
  authority += 3;
  size_t end = url.find_first_of("/?", authority);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at >= authority) {
    size_t colon = url.find(':', authority);
    if (colon != std::string::npos && colon < at) passwords.push_back(url.substr(colon + 1, at - colon - 1));
  }
  const std::string key = "password=";
  for (size_t query = url.find('?'); query != std::string::npos && query < url.size();) {
    size_t begin = query + 1;
    size_t next = url.find('&', begin);
    size_t stop = next == std::string::npos ? url.size() : next;
    if (url.compare(begin, key.size(), key) == 0) {
      passwords.push_back(url.substr(begin + key.size(), stop - begin - key.size()));
    }
    query = next;
  }
  return passwords;
}

}  // namespace

std::string HidePasswords(const DatabaseLocation& location, std::string text) {
  if (location.engine != DatabaseEngine::kPostgres) return text;
  for (const std::string& password : PasswordsOf(location.target)) {
    if (password.empty()) continue;
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
  }
  return text;
}

bool ParseDatabaseUrl(const std::string& url, DatabaseLocation* location, std::string* error) {
  if (StartsWith(url, kSqlitePrefix)) {
    location->engine = DatabaseEngine::kSqlite;
    location->target = url.substr(sizeof kSqlitePrefix - 1);
    if (location->target.empty()) {
      *error = "the database URL 'sqlite:' names no file";
      return false;
    }
    return true;
  }
  for (const char* scheme : kPostgresSchemes) {
    if (StartsWith(url, scheme)) {
      location->engine = DatabaseEngine::kPostgres;
      location->target = url;
      return true;
    }
  }
  *error = "the database URL must start with sqlite: or postgresql://";
  return false;
}

std::string DescribeLocation(const DatabaseLocation& location) {
  if (location.engine == DatabaseEngine::kSqlite) return location.target;
  std::string url = location.target;
  size_t authority = url.find("://") + 3;
  size_t end = url.find_first_of("/?", authority);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at >= authority) {
    size_t colon = url.find(':', authority);
    if (colon != std::string::npos && colon < at) url.replace(colon + 1, at - colon - 1, "***");
  }
  return MaskPasswordParameters(url);
}
