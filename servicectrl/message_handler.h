// The control pipe's command protocol: one JSON message per connection is
// either a command ({"do":"start"|"stop","ss":[names]}) carried out at once,
// or a registration ({"here":name}) that hands the connection to the client
// table, to be sent "quit" and closed by the next stop command. A name whose
// holder is still connected cannot be taken by another process.
//
// Threads: HandleMessage runs on any reader thread, several at once; the
// client table is touched only under its lock. Starting and killing servers
// runs outside the lock.
#pragma once

#include <string>
#include <vector>

#include "platform/service/named_pipe.h"

// Handles one message received on connection. True when the connection was
// registered and now belongs to the client table; false when the caller still
// owns it (and closes it).
bool HandleMessage(const std::string& text, PipeHandle connection);

// Writes "quit" into every registered connection, in ascending order of name;
// failed writes are ignored.
void SendQuitToClients();

// Disconnects and closes every registered connection, in the same order, and
// empties the table.
void CloseClients();

// The number of registered connections (for diagnostics and tests).
size_t RegisteredClientCount();
