// What a client of the service controller relies on: the control pipe's name,
// the start marker every supervised server gets as its whole argument vector,
// and the one message the service ever writes into the pipe.
//
// A server started by the service (argv == {"runbyservice"}) may register by
// connecting to the pipe (platform/service/named_pipe.h: OpenNamedPipe) and
// sending one JSON message {"here":"<its name>"}; it then reads from the
// connection and ends cleanly on the 4-byte message "quit" (or end of file).
// Commands are one JSON message per connection:
// {"do":"start"|"stop","ss":["NimboraVSService",...]}; nothing is answered.
// Constants only: usable from any thread.
#pragma once

#include <cstddef>

// The pipe's Windows-form name; the platform maps it to a socket file named
// after its last part in the pipe directory (env NIMBORA_PIPE_DIR).
inline constexpr char kControlPipeName[] =
    "\\\\.\\pipe\\myNimboraSrvCtrl-21081504-b94e1fad-762c-417f-8fad-8f0f32ab256c-namedpipe";

// The whole command line (argv[0], nothing after it) of a supervised server.
inline constexpr char kStartMarker[] = "runbyservice";

// Sent, without a terminator, to every registered client on a stop command.
inline constexpr char kQuitMessage[] = "quit";
inline constexpr size_t kQuitMessageLength = 4;

// The longest message the service reads from one connection.
inline constexpr size_t kMaxControlMessageBytes = 1024;
