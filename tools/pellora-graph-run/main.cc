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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "core/graph/rebuild/ahead_pool.h"
#include "base/growing_bytes.h"
#include "base/usage.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/graph_request_processor.h"

namespace {

constexpr const char* USAGE = "usage: pellora-graph-run [--workers N] < STREAM\n";

constexpr const char* RESOURCES_EXHAUSTED = "IO error: graph corpus resource budget or deadline exceeded\n";

// The caller's thread is the last of the most threads a request runs on.
constexpr unsigned MAX_WORKERS = pellora::graph::AHEAD_POOL_MAX_THREADS - 1;

// Standard input, read once: a regular file is mapped where it lies in the page cache (no byte is
// copied and no page of our own is touched); anything else is read straight into memory that grows
// without copying what it holds. At most `limit` bytes are taken.
class StandardInput {
 public:
  explicit StandardInput(size_t limit) : limit_(limit), read_(limit) {}
  ~StandardInput() {
    if (mapped_ != nullptr) munmap(mapped_, mapped_size_);
  }
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  bool load() {
    struct stat status {};
    if (fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
      const size_t size = std::min(static_cast<size_t>(status.st_size), limit_);
      if (size == 0) return true;
      void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, 0);
      if (mapped != MAP_FAILED) {
        mapped_ = mapped;
        mapped_size_ = size;
        return true;
      }
    }
    return read_all();
  }

  // Why load() failed.
  const char* failure() const { return failure_; }

  std::span<const uint8_t> bytes() const {
    if (mapped_ != nullptr) return {static_cast<const uint8_t*>(mapped_), mapped_size_};
    return read_.bytes();
  }

  // The processor is done with the bytes before `end`: their pages leave this process (a mapped
  // file's stay in the page cache).
  void let_go(size_t end) {
    if (mapped_ == nullptr) return read_.let_go(end, false);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t until = std::min(end, mapped_size_) / page * page;
    if (until > mapped_let_go_ && madvise(static_cast<uint8_t*>(mapped_) + mapped_let_go_, until - mapped_let_go_,
                                          MADV_DONTNEED) == 0) {
      mapped_let_go_ = until;
    }
  }

 private:
  bool read_all() {
    while (true) {
      const std::span<uint8_t> room = read_.room(size_t{1} << 20);
      // At the limit the processor refuses what it holds, as it would the whole.
      if (room.empty()) {
        if (read_.size() == limit_) return true;
        throw std::bad_alloc();  // no memory for the rest: refused as the processor refuses
      }
      const ssize_t n = read(STDIN_FILENO, room.data(), room.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = std::strerror(errno);
        return false;
      }
      if (n == 0) return true;
      read_.commit(static_cast<size_t>(n));
    }
  }

  const size_t limit_;
  pellora::GrowingBytes read_;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
  size_t mapped_let_go_ = 0;
  const char* failure_ = "";
};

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
  StandardInput input(MAX_POLICY_GRAPH_INPUT_BYTES + 1);
  if (!input.load()) {
    std::fprintf(stderr, "cannot read standard input: %s\n", input.failure());
    return 1;
  }
  // Nothing at all is no stream. Through a pipe it comes from a producer that failed (the stream tool
  // writes nothing when it fails) and has said why: a word of ours would only mislead.
  if (input.bytes().empty()) {
    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) return 1;
    std::fputs("pellora-graph-run: standard input is empty, not a policy graph stream\n", stderr);
    return 1;
  }
  auto envelope = pellora::graph_worker::process_policy_graph_stream_with_workers(
      input.bytes(), workers, [&input](size_t end) { input.let_go(end); });
  if (!envelope.ok()) {
    std::fprintf(stderr, "%s\n", envelope.error().c_str());
    return 1;
  }
  // The line feed ends the output as a text line; a JSON reader takes it as the whitespace it is.
  return pellora::write_answer_line("pellora-graph-run",
                               std::string_view(reinterpret_cast<const char*>(envelope->data()), envelope->size()));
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
