// The heaviest requests that fit the worker's budgets, one per stage of the graph engine, each run
// whole through the worker's body (stream reading, rebuild, projection, envelope) on one thread.
// The worker's alarm ends a request after 45 seconds, before the engine's own 120-second deadline,
// so every case must stay well under the alarm on a loaded machine: each prints its time and its
// ratio to the floor, the SHA-256 of the same stream bytes (which reading the stream already pays).
//
//   nesting_at_budget     440 notes whose 256 KiB front matter holds tokens at the deepest level the
//                         nesting budget allows (libyaml's work per token grows with the depth)
//   nesting_past_budget   440 notes of 262,000 "[" each, the old quadratic parse
//   distinct_speakers     3 notes naming 300,000 distinct transcript speakers each (the item budget)
//   shared_slug_vocabulary  499,000 known people sharing the slug "bob" (each with a label of its
//                         own, in the array form that fits them in the frame), and a one-line note
//   shared_slug_mentions  200,000 known people sharing the slug "bob", and a note whose 290,000
//                         distinct speakers all look up that slug
//   shared_cluster_key    408 names sharing one alias key over 4,096 notes, alias statistics on
//   many_aliases          one known person with 450,000 aliases, named once by a one-line note
//   growing_aliases       4,096 notes naming one person, each adding four aliases of 250 bytes: the
//                         person's aliases grow to just under the index's 4 MiB text limit
//   raw_attendees         40 notes whose front matter lists 40,000 names in attendees_raw, no name
//                         twice: new people until the index's memory cap ends the request
//   repeated_attendees    440 notes listing the same 50,000 names in attendees_raw: a million
//                         upserts of known people, as many as the item budget allows
//
// And requests that a budget refuses, each of which must be refused as soon as its budget is first
// exceeded rather than after the work of what follows:
//
//   short_attendees       250 notes whose 256 KiB front matter lists ~59,000 short attendees
//   speaker_stream        7 notes of nearly 16 MiB naming 1.1 million transcript speakers each
//   alias_notes           440 notes each naming a person of its own with 20,000 aliases (106 MB)
//   people_per_note       4,096 notes of 150 attendees each, out of 10,000 people
//
// Each case then runs once more in a fresh process under the worker's ceilings, with the worker's
// threads and with one, and prints the address space the pool adds to one thread's.
//
// Run: build/default/bench/worst_cases/worst_cases_bench
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/graph/rebuild/ahead_pool.h"
#include "base/sha256.h"
#include "bench/common/worker_child.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/testing/stream_frames.h"

namespace {

using namespace pellora::graph_worker::testing;
using Clock = std::chrono::steady_clock;

// The machine is shared: the time this thread ran, not the time that passed, is the request's cost.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr std::string_view REQUIRED = "title: T\ntype: meeting\ndate: 2026-01-05T10:00:00Z\n";
constexpr size_t NESTING_NOTES = 440;
constexpr size_t FRONTMATTER_BYTES = 262144;

std::string identifier(size_t i) { return "/__pellora_graph_source/notes/" + std::to_string(i) + ".md"; }

// A fixed-width base-26 word, so that names differ and slug alike.
std::string letters(size_t n, size_t width) {
  std::string out(width, 'a');
  for (size_t i = width; i-- > 0; n /= 26) out[i] = static_cast<char>('a' + n % 26);
  return out;
}

// Punctuation that slugify drops: each n gives a distinct name whose slug is the name's letters.
std::string punctuation(size_t n) {
  static constexpr char MARKS[] = "!?.,;'";
  std::string out;
  do {
    out.push_back(MARKS[n % 6]);
    n /= 6;
  } while (n > 0);
  return out;
}

struct Case {
  std::string vocabulary = R"({"correction_revision":"","people":[]})";
  std::vector<SourceSpec> notes;
  std::string request = R"({"operation":"rebuild_stats"})";
};

Case nesting_at_budget() {
  Case c;
  const std::string open = "x: " + std::string(127, '[');
  const std::string close = std::string(127, ']') + "\n";
  std::string frontmatter = std::string(REQUIRED) + open;
  while (frontmatter.size() + 2 + close.size() < FRONTMATTER_BYTES) frontmatter += "a,";
  frontmatter += close;
  for (size_t i = 0; i < NESTING_NOTES; ++i) c.notes.push_back({.identifier = identifier(i), .content = "---\n" + frontmatter + "---\n"});
  return c;
}

Case nesting_past_budget() {
  Case c;
  const std::string content = "---\n" + std::string(REQUIRED) + "x: " + std::string(262000, '[') + "\n---\n";
  for (size_t i = 0; i < NESTING_NOTES; ++i) c.notes.push_back({.identifier = identifier(i), .content = content});
  return c;
}

Case distinct_speakers() {
  Case c;
  for (size_t n = 0; n < 3; ++n) {
    std::string content = "---\n" + std::string(REQUIRED) + "---\n";
    for (size_t i = 0; i < 300000; ++i) content += "[" + letters(n * 300000 + i, 5) + " 00:01] hi\n";
    c.notes.push_back({.identifier = identifier(n), .content = std::move(content)});
  }
  return c;
}

std::string bob_vocabulary(size_t people) {
  std::string out = R"({"correction_revision":"r","people":[)";
  for (size_t i = 0; i < people; ++i) {
    if (i) out += ',';
    out += R"(["bob",")" + letters(i, 4) + R"(",[]])";
  }
  return out + "]}";
}

Case shared_slug_vocabulary() {
  Case c;
  c.vocabulary = bob_vocabulary(499000);
  c.notes.push_back({.identifier = identifier(0), .content = "---\n" + std::string(REQUIRED) + "---\n[Bob 00:01] hi\n"});
  return c;
}

Case shared_slug_mentions() {
  Case c;
  c.vocabulary = bob_vocabulary(200000);
  std::string content = "---\n" + std::string(REQUIRED) + "---\n";
  for (size_t i = 0; i < 290000; ++i) content += "[Bob" + punctuation(i) + " 00:01] hi\n";
  c.notes.push_back({.identifier = identifier(0), .content = std::move(content)});
  return c;
}

Case shared_cluster_key() {
  Case c;
  // 408 spellings of one name that differ only in where the words break: one alias key, 408 slugs.
  const std::string base = "annabellemarievon";
  std::vector<std::string> names;
  for (size_t i = 1; i < base.size() && names.size() < 408; ++i) {
    for (size_t j = i + 1; j < base.size() && names.size() < 408; ++j) {
      names.push_back(base.substr(0, i) + " " + base.substr(i, j - i) + " " + base.substr(j));
    }
  }
  for (size_t note = 0; note < 4096; ++note) {
    std::string attendees = "attendees: [";
    for (size_t k = 0; k < 100; ++k) {
      if (k) attendees += ", ";
      attendees += names[(note * 100 + k) % names.size()];
    }
    c.notes.push_back({.identifier = identifier(note), .content = "---\n" + std::string(REQUIRED) + attendees + "]\n---\n"});
  }
  return c;
}

Case many_aliases() {
  Case c;
  c.vocabulary = R"({"correction_revision":"r","people":[["bob","Bob",[)";
  for (size_t i = 0; i < 450000; ++i) c.vocabulary += (i ? ",\"" : "\"") + letters(i, 4) + "\"";
  c.vocabulary += "]]]}";
  c.notes.push_back({.identifier = identifier(0), .content = "---\n" + std::string(REQUIRED) + "---\n[Bob 00:01] hi\n"});
  return c;
}

Case growing_aliases() {
  Case c;
  for (size_t note = 0; note < 4096; ++note) {
    std::string content = "---\n" + std::string(REQUIRED) + "entities:\n  people:\n    - slug: big\n      label: Big\n      aliases: [";
    for (size_t i = 0; i < 4; ++i) {
      std::string alias = letters(note * 4 + i, 5);
      alias.resize(250, 'x');
      content += (i ? "," : "") + alias;
    }
    c.notes.push_back({.identifier = identifier(note), .content = content + "]\n---\n"});
  }
  return c;
}

Case raw_attendees() {
  Case c;
  for (size_t note = 0; note < 40; ++note) {
    std::string names = "attendees_raw: \"";
    for (size_t i = 0; i < 40000; ++i) names += (i ? "," : "") + letters(note * 40000 + i, 5);
    c.notes.push_back({.identifier = identifier(note), .content = "---\n" + std::string(REQUIRED) + names + "\"\n---\n"});
  }
  return c;
}

Case repeated_attendees() {
  Case c;
  std::string names = "attendees_raw: \"";
  for (size_t i = 0; i < 50000; ++i) names += (i ? "," : "") + letters(i, 4);
  const std::string content = "---\n" + std::string(REQUIRED) + names + "\"\n---\n";
  for (size_t i = 0; i < NESTING_NOTES; ++i) c.notes.push_back({.identifier = identifier(i), .content = content});
  return c;
}

// A short name of 3 or 4 characters: a letter, then letters and digits, so never a YAML number;
// names from 0 to 33,695 take 3.
std::string short_name(size_t n) {
  static constexpr char ALNUM[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr size_t THREE = 26 * 36 * 36;
  const size_t width = n < THREE ? 3 : 4;
  if (n >= THREE) n -= THREE;
  std::string out(width, 'a');
  for (size_t i = width; i-- > 1; n /= 36) out[i] = ALNUM[n % 36];
  out[0] = static_cast<char>('a' + n % 26);
  return out;
}

Case short_attendees() {
  Case c;
  std::string frontmatter = std::string(REQUIRED) + "attendees: [";
  for (size_t i = 0;; ++i) {
    const std::string name = short_name(i);
    if (frontmatter.size() + name.size() + 3 > FRONTMATTER_BYTES) break;
    if (name == "null") continue;
    frontmatter += name + ",";
  }
  frontmatter.back() = ']';
  frontmatter += "\n";
  for (size_t i = 0; i < 250; ++i) c.notes.push_back({.identifier = identifier(i), .content = "---\n" + frontmatter + "---\n"});
  return c;
}

Case speaker_stream() {
  Case c;
  constexpr size_t SPEAKERS = 1'100'000;
  constexpr size_t NOTE_BYTES = (size_t{16} << 20) - 4096;  // seven fit the largest request
  for (size_t n = 0; n < 7; ++n) {
    std::string content = "---\n" + std::string(REQUIRED) + "---\n";
    content.reserve(NOTE_BYTES);
    for (size_t i = 0; i < SPEAKERS; ++i) content += "[" + letters(n * SPEAKERS + i, 5) + " 0:1] hi\n";
    while (content.size() + 3 <= NOTE_BYTES) content += "hi\n";
    c.notes.push_back({.identifier = identifier(n), .content = std::move(content)});
  }
  return c;
}

Case alias_notes() {
  Case c;
  for (size_t note = 0; note < NESTING_NOTES; ++note) {
    std::string content = "---\n" + std::string(REQUIRED) + "entities:\n  people:\n    - slug: p" + std::to_string(note) +
                          "\n      label: P" + std::to_string(note) + "\n      aliases: [";
    for (size_t i = 0; i < 20000; ++i) content += (i ? "," : "") + letters(note * 20000 + i, 11);
    c.notes.push_back({.identifier = identifier(note), .content = content + "]\n---\n"});
  }
  return c;
}

Case people_per_note() {
  Case c;
  for (size_t note = 0; note < 4096; ++note) {
    std::string attendees = "attendees: [";
    for (size_t k = 0; k < 150; ++k) attendees += (k ? ", " : "") + letters((note * 150 + k) % 10000, 6);
    c.notes.push_back({.identifier = identifier(note), .content = "---\n" + std::string(REQUIRED) + attendees + "]\n---\n"});
  }
  return c;
}

void run_case(benchmark::State& state, const char* name, const std::function<Case()>& make) {
  const Case c = make();
  std::vector<Frame> frames = {Frame{1, bytes_of(request_json(2, c.request))}, Frame{2, bytes_of(c.vocabulary)}};
  for (const SourceSpec& note : c.notes) frames.push_back(source_frame(note));
  const Bytes stream = build_stream(frames);

  double seconds = 0, floor = 0, wall = 0;
  std::string answer;
  for (auto _ : state) {
    double start = thread_seconds();
    benchmark::DoNotOptimize(pellora::sha256_or_throw(stream));
    floor = thread_seconds() - start;
    const Clock::time_point wall_start = Clock::now();
    start = thread_seconds();
    pellora::Result<std::vector<uint8_t>> result =
        pellora::graph_worker::process_policy_graph_stream_with_workers(stream, 0);
    seconds = thread_seconds() - start;
    wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    state.SetIterationTime(seconds);
    answer = result.ok() ? "an envelope" : result.error();
  }
  state.counters["cpu_seconds"] = seconds;
  state.counters["floor_ratio"] = seconds / floor;
  std::printf("worst case %s: %.2f s of CPU (%.2f s passed), %.0fx the floor (sha256 of %.1f MiB: %.3f s); answer: %s\n",
              name, seconds, wall, seconds / floor, static_cast<double>(stream.size()) / (1024.0 * 1024.0), floor,
              answer.c_str());
  // The same request in the worker's ceilings, with its threads and with one: what the pool adds.
  const unsigned workers = pellora::graph::default_ahead_workers();
  const pellora::bench::WorkerChildMeasure pooled = pellora::bench::measure_in_worker_child(stream, workers);
  const pellora::bench::WorkerChildMeasure single = pellora::bench::measure_in_worker_child(stream, 0);
  const double added_mib =
      (static_cast<double>(pooled.added_address_space) - static_cast<double>(single.added_address_space)) / (1 << 20);
  state.counters["pool_added_address_mib"] = added_mib;
  std::printf("  in the worker's ceilings: %u workers: %s; one thread: %s; the pool adds %+.0f MiB of address space\n",
              workers, pellora::bench::describe(pooled).c_str(), pellora::bench::describe(single).c_str(), added_mib);
}

#define WORST_CASE(name)                                                  \
  void BM_##name(benchmark::State& state) { run_case(state, #name, &name); }     \
  BENCHMARK(BM_##name)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1)

WORST_CASE(nesting_at_budget);
WORST_CASE(nesting_past_budget);
WORST_CASE(distinct_speakers);
WORST_CASE(shared_slug_vocabulary);
WORST_CASE(shared_slug_mentions);
WORST_CASE(shared_cluster_key);
WORST_CASE(many_aliases);
WORST_CASE(growing_aliases);
WORST_CASE(raw_attendees);
WORST_CASE(repeated_attendees);
WORST_CASE(short_attendees);
WORST_CASE(speaker_stream);
WORST_CASE(alias_notes);
WORST_CASE(people_per_note);

}  // namespace

int main(int argc, char** argv) { return pellora::bench::run_graph_benchmarks(argc, argv); }
