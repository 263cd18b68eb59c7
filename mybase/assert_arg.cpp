/*
 * Reports the failed argument on standard error, flushes that text and aborts, so callers never
 * continue.
 */
#include "mybase/assert_arg.h"

#include <cstdio>
#include <cstdlib>

void MyBaseArgumentFailed(const char* argument, const char* module, int line) {
  std::fprintf(stderr, "Assertion failed: argument '%s' must not be null, module %s, line %d\n",
               argument, module, line);
  std::fflush(stderr);
  std::abort();
}
