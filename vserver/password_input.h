// Reading a new password for the administration commands: from a terminal,
// asked twice without echo; otherwise the first line of standard input.
// Passwords never come from the command line. Main thread only.
#pragma once

#include <string>

// False with a message when nothing usable was read or the two entries differ.
bool ReadNewPassword(std::string* password, std::string* error);
