// pellora-graph-run: runs the graph worker's request processor in this process, without the service
// shell: reads a policy graph stream from standard input and writes the response envelope to standard
// output followed by a line feed (status 0), or the failure's text and a line feed to standard error
// (status 1).
//
//   pellora-graph-stream --notes DIR --request JSON | pellora-graph-run [--workers N]
//
// --workers sets the threads that help the processor besides its own, 0 to 7 (by default one fewer
// than the usable cores, at most 7; with its own that makes at most 8); the answer is the same for
// every number.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/graph/rebuild/ahead_pool.h"
#include "base/usage.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/graph_request_processor.h"

namespace {

constexpr const char* USAGE = "usage: pellora-graph-run [--workers N] < STREAM\n";

constexpr const char* RESOURCES_EXHAUSTED = "IO error: graph corpus resource budget or deadline exceeded\n";

// The caller's thread is the last of the most threads a request runs on.
constexpr unsigned MAX_WORKERS = pellora::graph::AHEAD_POOL_MAX_THREADS - 1;

// A folder or a terminal on standard input is a mistake, not a stream: said at once, rather than as a
// failed read or a wait for typing.
bool standard_input_is_a_stream() {
  struct stat info {};
  const char* what = ::fstat(STDIN_FILENO, &info) == 0 && S_ISDIR(info.st_mode) ? "a folder"
                     : ::isatty(STDIN_FILENO)                                  ? "a terminal"
                                                                                : nullptr;
  if (what != nullptr) {
    std::fprintf(stderr, "pellora-graph-run: standard input is %s, not a policy graph stream\n", what);
  }
  return what == nullptr;
}

int run(int argc, char** argv) {
  using pellora::graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES;
  if (pellora::asks_for_help(argc, argv)) return pellora::print_usage(USAGE);
  unsigned workers = pellora::graph::default_ahead_workers();
  if (argc == 3 && std::strcmp(argv[1], "--workers") == 0) {
    char* end = nullptr;
    // Digits only: strtoul alone would take a sign or leading blanks (and "-1" as a huge number).
    const bool digits = argv[2][0] >= '0' && argv[2][0] <= '9';
    const unsigned long n = std::strtoul(argv[2], &end, 10);
    if (!digits || *end != '\0' || n > MAX_WORKERS) {
      std::fprintf(stderr, "pellora-graph-run: --workers needs a number from 0 to %u\n", MAX_WORKERS);
      return 2;
    }
    workers = static_cast<unsigned>(n);
  } else if (argc != 1) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  if (!standard_input_is_a_stream()) return 2;
  // One byte past the cap is enough for the processor to refuse an oversized stream by its own rule.
  std::vector<uint8_t> input;
  uint8_t buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    const size_t room = MAX_POLICY_GRAPH_INPUT_BYTES + 1 - input.size();
    input.insert(input.end(), buffer, buffer + std::min(n, room));
    if (input.size() > MAX_POLICY_GRAPH_INPUT_BYTES) break;
  }
  if (std::ferror(stdin)) {
    std::fputs("cannot read standard input\n", stderr);
    return 1;
  }
  auto envelope = pellora::graph_worker::process_policy_graph_stream_with_workers(input, workers);
  if (!envelope.ok()) {
    std::fprintf(stderr, "%s\n", envelope.error().c_str());
    return 1;
  }
  // The line feed ends the output as a text line; a JSON reader takes it as the whitespace it is.
  if (std::fwrite(envelope->data(), 1, envelope->size(), stdout) != envelope->size() ||
      std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    std::fputs("cannot write standard output\n", stderr);
    return 1;
  }
  return 0;
}

// Memory that runs out (reading the stream, or where even the processor's refusal could not be
// made) refuses the request as the processor does; the text needs no memory to be written. Any other
// exception is the last resort's.
int run_refusing_exhaustion(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs(RESOURCES_EXHAUSTED, stderr);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return pellora::run_main("pellora-graph-run", argc, argv, run_refusing_exhaustion);
}
