#include "servicectrl/pipe_server.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "servicectrl/control_protocol.h"
#include "servicectrl/message_handler.h"
#include "servicectrl/peer_policy.h"

namespace {

constexpr auto kPauseAfterConnection = std::chrono::milliseconds(100);
constexpr auto kPauseBeforeGivingUp = std::chrono::milliseconds(10);
// A failed accept (no descriptors left, for one) is retried after this pause
// instead of at once, so that it cannot spin a processor.
constexpr auto kPauseAfterFailedWait = std::chrono::milliseconds(10);

void CloseConnection(PipeHandle connection) {
  DisconnectNamedPipe(connection);
  CloseNamedPipe(connection);
}

bool StartReader(PipeHandle connection) {
  try {
    std::thread(ClientReaderThread, connection).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void PipeServerThread() {
  for (;;) {
    PipeHandle instance = CreateNamedPipe(kControlPipeName);
    if (instance == nullptr) {
      std::this_thread::sleep_for(kPauseBeforeGivingUp);
      return;
    }
    if (!ConnectNamedPipe(instance)) {
      CloseNamedPipe(instance);
      std::this_thread::sleep_for(kPauseAfterFailedWait);
      continue;
    }
    if (!StartReader(instance)) {
      CloseConnection(instance);
      continue;
    }
    std::this_thread::sleep_for(kPauseAfterConnection);
  }
}

void ClientReaderThread(PipeHandle connection) {
  if (!AdmitPeer(connection)) {
    CloseConnection(connection);
    return;
  }
  char buffer[kMaxControlMessageBytes] = {};
  uint32_t bytesRead = 0;
  if (!ReadPipeMessage(connection, buffer, sizeof(buffer), &bytesRead)) {
    CloseConnection(connection);
    return;
  }
  // Nothing a peer sends may end the service: an exception (out of memory,
  // no thread for a start) ends only this message, whose connection was not
  // handed to the client table yet.
  bool registered = false;
  try {
    registered = HandleMessage(std::string(buffer, bytesRead), connection);
  } catch (const std::exception&) {
    registered = false;
  }
  if (!registered) CloseConnection(connection);
}
