// Who may use the control socket: root, the service's own user, and members
// of the control group (env NIMBORA_CONTROL_GROUP, default "nimbora"; a group
// that does not exist admits nobody more). Everyone else is refused, and the
// refusal is logged (event log and standard error).
//
// Threads: any reader thread; the group is looked up at each check, so a
// change of the group database needs no restart.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service/named_pipe.h"

// The control group's name in force.
std::string ControlGroupName();

// Whether peer may send commands and registrations to a service running as
// serviceUid with the given control group.
bool PeerMayCommand(const PipePeer& peer, uint32_t serviceUid, const std::string& group);

// Checks the peer of a new connection against the service's own user and
// the control group in force; logs a refusal. False for a peer that must be
// refused (or that the system cannot name).
bool AdmitPeer(PipeHandle connection);
