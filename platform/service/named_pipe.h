// Message-mode named pipes over Unix-domain SOCK_SEQPACKET sockets, which keep
// message boundaries as a message-mode pipe does. A pipe name of the form
// "\\.\pipe\NAME" is the socket file NAME in the pipe directory (env
// NIMBORA_PIPE_DIR, default /run/nimbora), created with mode 0666 so that
// every local process may connect, send and receive; only local processes can
// reach it.
//
// Server side: CreateNamedPipe gives an instance, ConnectNamedPipe waits until
// a client is connected to it. All instances of one name share one listening
// socket, created by the first instance and kept for the process's lifetime
// (a stale socket file left by an ended process is replaced; a live one is
// not taken over). Client side: OpenNamedPipe connects.
//
// Threads: any thread may create instances; one instance is used by one
// thread at a time, except that a write from another thread may run beside a
// blocked read. Every descriptor is close-on-exec, so started processes
// inherit none. Failures set the platform's last error (platform/winerror.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PipeInstance;
using PipeHandle = PipeInstance*;

constexpr uint32_t ERROR_PIPE_BUSY = 231;
constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;

// The pipe directory in force (environment or default).
std::string PipeDirectory();

// The socket file of a pipe name; empty when the name is not "\\.\pipe\NAME"
// with a NAME free of '/' and '\', or when the path exceeds a socket address.
std::string PipeSocketPath(const char* pipeName);

// A new, not yet connected instance; null on failure (123 a bad name, 206 too
// long, 5 the name is held by another live process, or the system's code).
PipeHandle CreateNamedPipe(const char* pipeName);

// Blocks until a client is connected to the instance. False (instance stays
// unconnected) when accepting failed.
bool ConnectNamedPipe(PipeHandle pipe);

// Connects to a pipe as a client; null when no server listens under the name
// (2) or the connection failed.
PipeHandle OpenNamedPipe(const char* pipeName);

// Reads one whole message, blocking. True with *bytesRead set; false with 234
// (ERROR_MORE_DATA) when the message is longer than capacity (its rest is
// discarded), 109 when the other end has gone (or sent an empty message).
bool ReadPipeMessage(PipeHandle pipe, void* buffer, uint32_t capacity, uint32_t* bytesRead);

// Writes one message. False with 109 when the other end has gone; never
// raises SIGPIPE.
bool WritePipeMessage(PipeHandle pipe, const void* data, uint32_t length);

// Ends the connection of an instance (the peer sees end of file). A server
// instance may then wait for its next client; every instance must be closed.
void DisconnectNamedPipe(PipeHandle pipe);

// The process at the other end of a connected instance, as the kernel saw it
// when the connection was made (SO_PEERCRED, SO_PEERGROUPS).
struct PipePeer {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};

// False (and the last error) when the instance is not connected or the
// system cannot tell.
bool GetPipePeer(PipeHandle pipe, PipePeer* peer);

// False once the other end has closed its connection (or the instance has
// none); does not block and takes no message.
bool PipePeerConnected(PipeHandle pipe);

// Releases the instance and its connection. Null is ignored.
void CloseNamedPipe(PipeHandle pipe);
