// The base library's guard for arguments that must not be null. A null one is
// a programming error: the program stops with a message that names the
// argument, the source module and the line.
#pragma once

[[noreturn]] void MyBaseArgumentFailed(const char* argument, const char* module, int line);

#define MYBASE_REQUIRE_ARG(arg) \
  do { if ((arg) == nullptr) MyBaseArgumentFailed(#arg, __FILE__, __LINE__); } while (0)
