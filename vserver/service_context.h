// What every request handler needs besides its own Database: the session
// rules, the finish directory and the guard that it is the store's. Built
// once at start-up and only read afterwards (the guard's one field is
// atomic), so all connection threads share one instance.
#pragma once

#include <memory>
#include <string>

#include "vserver/finish_identity.h"
#include "vserver/sessions.h"

struct ServiceContext {
  SessionSettings sessions;
  std::string finish_dir;
  std::shared_ptr<FinishGuard> finish_guard;  // null: no guard (unit tests of the handlers)
};
