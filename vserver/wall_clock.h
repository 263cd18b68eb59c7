// The server's notion of "now": seconds since 1970-01-01 UTC as a double, the
// form in which the messages carry times. Safe from any thread.
#pragma once

#include <chrono>

inline double WallSeconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}
