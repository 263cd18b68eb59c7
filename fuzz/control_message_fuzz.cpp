// The service controller's handling of one control-socket message, as a
// reader thread hands it over (at most 1024 bytes). Commands run for real:
// the fuzzer works in an empty directory of its own, so a start finds no
// program to start and a stop no program of its own to end. Registrations
// are made without a connection and the table is emptied after each input.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "servicectrl/control_protocol.h"
#include "servicectrl/message_handler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/nimbora-fuzz-ctrl-XXXXXX";
  char* dir = pattern.data();
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  setenv("NIMBORA_PIPE_DIR", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), std::min(size, kMaxControlMessageBytes));
  HandleMessage(text, nullptr);
  CloseClients();
  return 0;
}
