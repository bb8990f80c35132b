// Reading a full policy graph stream (4,096 realistic notes, about 100 MiB) against its floor: the
// reader must hash every byte of it twice, once for the manifest digest over all frames and once for
// the notes' content digests, so two SHA-256 passes over the same bytes is the least it can cost.
// Both run in each iteration, so load from other processes hits them alike; "floor_ratio" is the
// reader's fastest time over the floor's fastest time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/testing/stream_frames.h"
#include "core/markdown/testing/corpus.h"

namespace {

using pellora::graph_worker::testing::Frame;
using pellora::graph_worker::testing::SourceSpec;
using Clock = std::chrono::steady_clock;

constexpr size_t PEOPLE = 200;
constexpr size_t KNOWN_PEOPLE = 40;
// Transcript bodies of 20,500 to 26,500 bytes plus their front matter put 4,096 notes near 100 MiB.
constexpr size_t BODY_MIN_BYTES = 20'500;
constexpr size_t BODY_MAX_BYTES = 26'500;

std::vector<uint8_t> build_stream() {
  namespace st = pellora::graph_worker::testing;
  pellora::corpus::Rng rng{1};
  std::vector<Frame> frames;
  frames.push_back(Frame{1, st::bytes_of(st::request_json(
                                pellora::graph_worker::WORKER_SCHEMA_VERSION,
                                R"({"operation":"people","limit":25,"include_commitments":true,"include_stats":true})"))});
  frames.push_back(Frame{2, st::bytes_of(pellora::corpus::vocabulary_json(KNOWN_PEOPLE, PEOPLE))});
  for (size_t i = 0; i < pellora::graph_worker::MAX_POLICY_GRAPH_SOURCES; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/__pellora_graph_source/meetings/2026/%04zu.md", i);
    SourceSpec source_spec;
    source_spec.identifier = name;
    source_spec.content = pellora::corpus::note_text(i, PEOPLE, BODY_MIN_BYTES, BODY_MAX_BYTES, rng);
    source_spec.corrections = {{"SPEAKER_00", pellora::corpus::person_name(i % PEOPLE)},
                        {"SPEAKER_01", pellora::corpus::person_name((i * 7 + 3) % PEOPLE)}};
    frames.push_back(st::source_frame(source_spec));
  }
  return st::build_stream(frames);
}

// Built once per process: the benchmark function runs several times while the iteration count is found.
const std::vector<uint8_t>& shared_stream() {
  static const std::vector<uint8_t> stream = build_stream();
  return stream;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadPolicyGraphStream(benchmark::State& state) {
  const std::vector<uint8_t>& stream = shared_stream();
  {
    const auto check = pellora::graph_worker::read_policy_graph_stream(stream);
    if (!check.ok()) {
      state.SkipWithError(("stream does not read: " + check.error()).c_str());
      return;
    }
    if (check->sources.size() != pellora::graph_worker::MAX_POLICY_GRAPH_SOURCES) {
      state.SkipWithError("stream lost sources");
      return;
    }
  }
  double reader_best = std::numeric_limits<double>::infinity();
  double floor_best = reader_best;
  for (auto _ : state) {
    // The result is freed outside the timed part: dropping it is the caller's cost, not reading.
    double reader = 0;
    {
      const Clock::time_point reader_start = Clock::now();
      auto result = pellora::graph_worker::read_policy_graph_stream(stream);
      benchmark::DoNotOptimize(result);
      reader = seconds_since(reader_start);
    }

    const Clock::time_point floor_start = Clock::now();
    pellora::Sha256Digest first = pellora::sha256_or_throw(stream);
    pellora::Sha256Digest second = pellora::sha256_or_throw(stream);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    const double floor = seconds_since(floor_start);

    state.SetIterationTime(reader);
    reader_best = std::min(reader_best, reader);
    floor_best = std::min(floor_best, floor);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["stream_MiB"] = static_cast<double>(stream.size()) / (1024.0 * 1024.0);
  state.counters["floor_ratio"] = reader_best / floor_best;
}
BENCHMARK(BM_ReadPolicyGraphStream)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
