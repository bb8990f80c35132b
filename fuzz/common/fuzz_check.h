// The harnesses' own checks: a failed one names its place on standard error before it aborts, so a
// finding's log says which promise broke.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
  std::abort();
}
