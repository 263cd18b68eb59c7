/*
 * Builds the server's command-line words from a settings file and finds the directory the program
 * runs from. Keys are passed on unchecked, so a misspelt one is not noticed here.
 */
#include "vserver/service_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string ProgramDirectory() {
  char path[4096];
  // readlink adds no terminating zero, so the text is built from the returned size.
  ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
  if (size <= 0) return ".";
  std::string full(path, static_cast<size_t>(size));
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

bool ReadServiceConfig(const std::string& path, std::vector<std::string>* args, std::string* error) {
  // Set before the file is opened, so a missing file still yields a usable command.
  args->assign({"serve"});
  std::ifstream file(path);
  if (!file) {
    if (errno == ENOENT) return true;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    // The first '=' splits the line, so "data = /x=y" becomes "--data" and "/x=y".
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": expected key = value";
      return false;
    }
    args->push_back("--" + Trim(text.substr(0, equals)));
    args->push_back(Trim(text.substr(equals + 1)));
  }
  return true;
}
