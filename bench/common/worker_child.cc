#include "bench/common/worker_child.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/graph/rebuild/ahead_pool.h"
#include "base/sized_thread.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/graph_worker.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/worker_service/process_ceilings.h"

namespace pellora::bench {
namespace {

constexpr const char* CHILD_FLAG = "--graph-worker-child";

// The stack of the thread that answers: the worker's connection threads take far less, and the
// difference counts in both modes alike.
constexpr size_t ANSWERING_STACK_BYTES = size_t{8} << 20;

// Kilobytes of one "Vm...:" line of the status file open at `fd` (read anew from its start).
uint64_t status_kib(int fd, std::string_view field) {
  char text[4096];
  const ssize_t length = pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  const std::string_view status(text, static_cast<size_t>(length));
  const size_t at = status.find(field);
  if (at == std::string_view::npos) return 0;
  return std::strtoull(text + at + field.size(), nullptr, 10);
}

bool read_all(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = read(fd, bytes + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The child's side. /proc is opened before the ceilings, which may close the file system to it.
int worker_child(unsigned workers) {
  const int status = open("/proc/self/status", O_RDONLY);
  WorkerChildMeasure m;
  if (worker_service::install_process_ceilings(graph_worker::GRAPH_WORKER_PARAMS).ok()) {
    const uint64_t size_before = status_kib(status, "VmSize:");
    const uint64_t resident_before = status_kib(status, "VmRSS:");
    // The length first, so that the buffer is allocated once, as the service's request buffer.
    uint64_t length = 0;
    if (!read_all(STDIN_FILENO, &length, sizeof length)) return 1;
    std::vector<uint8_t> stream(std::min<uint64_t>(length, graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES));
    if (!read_all(STDIN_FILENO, stream.data(), stream.size())) return 1;
    SizedThread answering;
    const bool started = answering.start(ANSWERING_STACK_BYTES, [&] {
      const auto start = std::chrono::steady_clock::now();
      auto answer = graph_worker::process_policy_graph_stream_with_workers(stream, workers);
      m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      m.ok = answer.ok();
      m.answered = true;
    });
    if (!started) return 1;
    answering.join();
    m.added_resident = (status_kib(status, "VmHWM:") - resident_before) * 1024;
    m.added_address_space = (status_kib(status, "VmPeak:") - size_before) * 1024;
    // A refused thread would only make the pool smaller, never fail the answer: count them.
    m.threads_started = graph::AheadPool(workers, graph::AheadLimits{1, 1}, [](size_t, unsigned) {}).workers();
  }
  return write_all(STDOUT_FILENO, &m, sizeof m) ? 0 : 1;
}

// The graph worker's malloc setting, for the benchmark's own process too.
void use_worker_malloc_setting() { (void)mallopt(M_ARENA_MAX, worker_service::MALLOC_ARENAS); }

}  // namespace

WorkerChildMeasure measure_in_worker_child(const std::vector<uint8_t>& stream, unsigned workers) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return {};
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    const std::string count = std::to_string(workers);
    execl("/proc/self/exe", "bench", CHILD_FLAG, count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  WorkerChildMeasure m;
  if (pid > 0) {
    const uint64_t length = stream.size();
    if (write_all(to_child[1], &length, sizeof length)) write_all(to_child[1], stream.data(), stream.size());
  }
  close(to_child[1]);
  if (pid > 0 && !read_all(from_child[0], &m, sizeof m)) m = WorkerChildMeasure{};
  close(from_child[0]);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return m;
}

int run_graph_benchmarks(int argc, char** argv) {
  // The worker's own allocator setting, so that the threads share its arenas as they do there.
  use_worker_malloc_setting();
  if (argc == 3 && std::strcmp(argv[1], CHILD_FLAG) == 0) {
    return worker_child(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

std::string describe(const WorkerChildMeasure& m) {
  if (!m.answered) return "no answer from the child (its ceilings, or it died)";
  char text[160];
  std::snprintf(text, sizeof text, "%s, +%.0f MiB address space, +%.0f MiB resident, %.2f s",
                m.ok ? "an envelope" : "a refusal", static_cast<double>(m.added_address_space) / (1 << 20),
                static_cast<double>(m.added_resident) / (1 << 20), m.seconds);
  return text;
}

}  // namespace pellora::bench
