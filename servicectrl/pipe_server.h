// The control pipe's listening side: one thread that accepts connections one
// at a time, and one reader thread per connection that reads exactly one
// message and hands it to HandleMessage.
//
// Threads: PipeServerThread runs once per process, on its own thread, for the
// rest of the process (or until the pipe cannot be created); each
// ClientReaderThread owns its connection until HandleMessage keeps it.
#pragma once

#include "platform/service/named_pipe.h"

// Accepts connections on the control pipe and starts a reader for each,
// pausing 100 ms after each one. Ends (after 10 ms) only when no pipe
// instance can be created.
void PipeServerThread();

// Checks the connection's peer (servicectrl/peer_policy.h), then reads one
// message of at most 1024 bytes from it; a refused peer, a longer message or
// a failed read closes the connection unhandled.
void ClientReaderThread(PipeHandle connection);
