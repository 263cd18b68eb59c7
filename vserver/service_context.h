// What every request handler needs besides its own Database: the session
// rules and the finish directory. Built once at start-up and only read
// afterwards, so all connection threads share one instance.
#pragma once

#include <string>

#include "vserver/sessions.h"

struct ServiceContext {
  SessionSettings sessions;
  std::string finish_dir;
};
