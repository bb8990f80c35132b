#include "base/usage.h"

#include <cstdio>
#include <cstring>

namespace pellora {

bool asks_for_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

int print_usage(const char* usage) {
  const bool written = std::fputs(usage, stdout) >= 0;
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace pellora
