/*
 * Decides whether the process at the far end of a control connection may be heard. AdmitPeer asks
 * the pipe for the peer's identity, PeerMayCommand weighs it against root, the service's effective
 * user and the control group, and a refusal passes through LogRefusal before false is returned. No
 * group id is kept between checks.
 */
#include "servicectrl/peer_policy.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/service/event_log.h"
#include "servicectrl/service_state.h"

namespace {

constexpr char kDefaultControlGroup[] = "nimbora";
constexpr uint32_t kRefusalEventId = 0x80020002;

bool GroupId(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(4096);
  // The buffer grows fourfold on ERANGE, so the six tries use 4096 bytes up to 4 MiB. An entry
  // that still does not fit counts as an unknown group.
  for (int attempt = 0; attempt < 6; ++attempt) {
    int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // getgrnam_r returns 0 with a null result when no such group exists, so both values must be
    // tested.
    if (rc != 0 || found == nullptr) return false;
    *gid = found->gr_gid;
    return true;
  }
  return false;
}

void LogRefusal(const PipePeer* peer) {
  // The event log keeps one identity per process: one event at a time.
  static std::mutex lock;
  std::string text = peer == nullptr ? std::string("control socket: a peer that cannot be named was refused")
                                     : "control socket: refused uid " + std::to_string(peer->uid) + " (pid " +
                                           std::to_string(peer->pid) + "), not root, the service's user or a "
                                           "member of group '" + ControlGroupName() + "'";
  std::lock_guard<std::mutex> guard(lock);
  // Standard error comes first, so the refusal leaves a trace even when no event source can be
  // registered.
  std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
  std::fflush(stderr);
  EventSource* source = RegisterEventSource(kServiceName);
  if (source == nullptr) return;
  ReportEvent(source, EventType::kWarning, kRefusalEventId, {kServiceName, text});
  DeregisterEventSource(source);
}

}  // namespace

std::string ControlGroupName() {
  const char* configured = std::getenv("NIMBORA_CONTROL_GROUP");
  // A variable that is set but empty counts as unset.
  return configured != nullptr && configured[0] != '\0' ? configured : kDefaultControlGroup;
}

bool PeerMayCommand(const PipePeer& peer, uint32_t serviceUid, const std::string& group) {
  // These two are admitted before the group lookup, so a missing group cannot shut them out.
  if (peer.uid == 0 || peer.uid == serviceUid) return true;
  gid_t gid;
  if (!GroupId(group, &gid)) return false;
  // The primary group is compared separately because the supplementary list need not contain it.
  if (peer.gid == gid) return true;
  for (uint32_t member : peer.groups) {
    if (member == gid) return true;
  }
  return false;
}

bool AdmitPeer(PipeHandle connection) {
  PipePeer peer;
  if (!GetPipePeer(connection, &peer)) {
    LogRefusal(nullptr);
    return false;
  }
  if (PeerMayCommand(peer, static_cast<uint32_t>(geteuid()), ControlGroupName())) return true;
  LogRefusal(&peer);
  return false;
}
