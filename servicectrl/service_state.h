// The service controller's process-wide state, all in one place: the service
// status record with its checkpoint counter and status handle, the stop
// event, and the client table of registered pipe connections.
//
// Threads: the status record is written only under statusLock (one report at
// a time); the stop event carries its own lock; the client table is read and
// written only under its lock. Everything lives for the whole process and is
// never destroyed, so threads still running at exit touch nothing freed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mybase/critsec.h"
#include "platform/service/named_pipe.h"
#include "platform/service/service_dispatcher.h"

constexpr char kServiceName[] = "NimboraServiceCtrl";

// A manual-reset event: once set, every wait returns at once.
class StopEvent {
 public:
  void Set();
  void Wait();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

struct ServiceHostState {
  CritSec statusLock;
  ServiceStatus status;
  uint32_t nextCheckPoint = 1;  // only ever increases within a process
  ServiceStatusHandle statusHandle = nullptr;
  StopEvent* stopEvent = nullptr;  // created when the service starts running
};

struct ClientTable {
  CritSec lock;
  // Registered connections by name (bytes as received, compared exactly).
  std::map<std::string, PipeHandle> clients;
  // Connections replaced by a later registration under the same name: kept
  // open, never written to, never closed before the process ends.
  std::vector<PipeHandle> replaced;
};

ServiceHostState& TheServiceHost();
ClientTable& TheClientTable();
