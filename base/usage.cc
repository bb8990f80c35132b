#include "base/usage.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace pellora {
namespace {

// Set once the loss of the answer has been said, so that it is said once.
bool g_output_failure_told = false;

// A pipe whose reader went away answers a write with EPIPE instead of ending the program by SIGPIPE.
// Only from the first write of the answer on: a worker the program starts inherits the default.
void take_broken_pipes_as_errors() { ::signal(SIGPIPE, SIG_IGN); }

int tell_output_failure(const char* program, int error) {
  if (!g_output_failure_told) {
    g_output_failure_told = true;
    std::fprintf(stderr, "%s: cannot write the answer to standard output: %s\n", program,
                 error != 0 ? std::strerror(error) : "it did not take every byte");
  }
  return EXIT_OUTPUT_FAILED;
}

// Flushes standard output. Whether it and every write before it went through; `error` is the
// failure's errno, 0 when it left none.
bool flush_standard_output(int* error) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  *error = errno;
  return false;
}

// fd 1 and 2, when closed, become /dev/null opened for reading only: writes to them fail (EBADF), as
// they would on the closed descriptor, and nothing the program opens later lands there.
void hold_closed_output_descriptors() {
  for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (held < 0 || held == fd) continue;
    (void)::dup2(held, fd);
    ::close(held);
  }
}

int write_out(const char* program, std::string_view bytes, bool line_feed) {
  take_broken_pipes_as_errors();
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      (line_feed && std::fputc('\n', stdout) == EOF)) {
    return tell_output_failure(program, errno);
  }
  int error = 0;
  return flush_standard_output(&error) ? 0 : tell_output_failure(program, error);
}

}  // namespace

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

int write_answer(const char* program, std::string_view bytes) { return write_out(program, bytes, false); }

int write_answer_line(const char* program, std::string_view bytes) { return write_out(program, bytes, true); }

int run_main(const char* program, int argc, char** argv, int (*body)(int, char**)) {
  hold_closed_output_descriptors();
  int status = 1;
  try {
    status = body(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unexpected failure\n", program);
  }
  take_broken_pipes_as_errors();
  int error = 0;
  if (!flush_standard_output(&error) && !g_output_failure_told) return tell_output_failure(program, error);
  return status;
}

}  // namespace pellora
