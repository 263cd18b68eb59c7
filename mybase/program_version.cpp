/*
 * Recognizes a lone version switch by exact comparison and prints the program's name and version,
 * flushed at once so that the line does not wait in the buffer.
 */
#include "mybase/program_version.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "build_settings.h"

bool IsVersionRequest(int argc, char** argv) {
  if (argc != 2 || argv[1] == nullptr) return false;
  const char* arg = argv[1];
  for (const char* accepted : {"/v", "/V", "-v", "-V", "--version"}) {
    if (std::strcmp(arg, accepted) == 0) return true;
  }
  return false;
}

void PrintProgramVersion(const char* program) {
  std::printf("%s %s\n", program, NIMBORA_VERSION);
  std::fflush(stdout);
}
