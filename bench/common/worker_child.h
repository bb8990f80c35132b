// One graph request measured the way the graph worker meets it: in a fresh process of the benchmark
// program, under the worker's own ceilings (its address-space cap included) and malloc setting, with
// the stream received after the ceilings are in place and answered on a thread of its own, as the
// worker answers on its connection's thread while its main thread waits for connections.
//
// A benchmark's main() is run_graph_benchmarks(); measure_in_worker_child() starts the program again
// with the child's flag and sends it the stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellora::bench {

struct WorkerChildMeasure {
  bool answered = false;  // the child ran the request; see `ok` for the answer
  bool ok = false;        // an envelope, not a refusal
  uint64_t added_resident = 0;       // bytes of peak resident memory the request added
  uint64_t added_address_space = 0;  // bytes of peak address space the request added
  unsigned threads_started = 0;      // of the pool's `workers`, under the ceilings
  double seconds = 0;  // the request's wall time, its first page touches included
};

// Runs `stream` with `workers` pool threads in a child process; answered is false when the child
// could not be started or did not report.
WorkerChildMeasure measure_in_worker_child(const std::vector<uint8_t>& stream, unsigned workers);

// A graph benchmark's main(): the child's side when asked, otherwise the benchmarks under the
// worker's malloc setting.
int run_graph_benchmarks(int argc, char** argv);

// "answered, +N MiB address space, +M MiB resident, T s" or what went wrong, for a printed line.
std::string describe(const WorkerChildMeasure& measure);

}  // namespace pellora::bench
