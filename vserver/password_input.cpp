/*
 * Reads a password from standard input, choosing by isatty between two hidden prompts and one
 * plain line. Both ways go through ReadLine and meet in the same check for an empty result.
 * Prompts go to standard error, which leaves standard output free.
 */
#include "vserver/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

bool ReadLine(std::string* line) {
  line->clear();
  if (!std::getline(std::cin, *line)) return false;
  // Input with CRLF line ends would otherwise leave a '\r' in the password.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool PromptHidden(const char* prompt, std::string* line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved;
  bool hidden = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hidden) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(line);
  // Restored even when the read failed, or the user's shell would be left without echo.
  if (hidden) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fputs("\n", stderr);
  return ok;
}

}  // namespace

bool ReadNewPassword(std::string* password, std::string* error) {
  if (isatty(STDIN_FILENO)) {
    std::string again;
    if (!PromptHidden("Password: ", password) || !PromptHidden("Repeat password: ", &again)) {
      *error = "no password was entered";
      return false;
    }
    if (*password != again) {
      *error = "the two passwords differ";
      return false;
    }
  } else if (!ReadLine(password)) {
    *error = "no password on standard input";
    return false;
  }
  // Two empty entries match each other, and an empty piped line is a successful read, so both get
  // this far.
  if (password->empty()) {
    *error = "the password is empty";
    return false;
  }
  return true;
}
