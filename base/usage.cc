#include "base/usage.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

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

int run_main(const char* program, int argc, char** argv, int (*body)(int, char**)) {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unexpected failure\n", program);
  }
  return 1;
}

}  // namespace pellora
