// An allocation that fails anywhere in a request, in our code or in a library's (libyaml, OpenSSL,
// SQLite, ICU, libstdc++, the C library), on any thread, ends the request with the answer it gives
// without the failure or with the refusal for exhausted resources: never a note silently left out,
// never a crash. The C library's N-th allocation is failed for every N a small request makes.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "core/graph/index/wall_clock.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/testing/stream_frames.h"
#include "tests/failing_allocation/failing_allocation.h"

namespace pellora {
namespace {

namespace st = graph_worker::testing;

// Threads make every run dearer, the sanitizers far more so: those builds fail every few N.
#ifdef PELLORA_SANITIZED
constexpr uint64_t ONE_THREAD_STRIDE = 5;
constexpr uint64_t THREADED_STRIDE = 41;
#else
constexpr uint64_t ONE_THREAD_STRIDE = 1;
constexpr uint64_t THREADED_STRIDE = 7;
#endif

constexpr std::string_view REFUSAL = "IO error: graph corpus resource budget or deadline exceeded";

// Three notes that reach every reader: front matter with people, aliases, decisions and action items,
// a transcript, a date in the local zone, and (in the second note) a line that reads only once
// repaired, so that a parse that fails for want of memory would skip that note.
st::Bytes small_stream() {
  std::vector<st::Frame> frames{
      st::Frame{1, st::bytes_of(st::request_json(
                       2, R"({"operation":"people","limit":20,"include_commitments":true,"include_stats":true})"))},
      st::Frame{2, st::bytes_of(R"({"correction_revision":"r","people":[{"slug":"ana-lima","label":"Ana Lima","aliases":["Ana"]}]})")}};
  for (int i = 0; i < 3; ++i) {
    st::SourceSpec note;
    note.identifier = "/__pellora_graph_source/notes/" + std::to_string(i) + ".md";
    note.content = "---\ntitle: Sync " + std::to_string(i) + "\ntype: meeting\ndate: 2026-03-0" + std::to_string(i + 1) +
                   "T09:15:00\nattendees: [Ana Lima, Bo Chen]\nentities:\n  people:\n    - slug: bo-chen\n      label: Bo Chen\n"
                   "      aliases: [Bo, B" + std::to_string(i) + "]\ndecisions:\n  - text: Ship it\n    topic: release\n"
                   "action_items:\n  - task: Write notes\n    assignee: Bo\n    status: open\ntags: [release]\n" +
                   (i == 1 ? "people: [[Cy Dunn]], [[Di Eve]]\n" : "") + "---\n"
                   "[Ana Lima 00:01] hello\n[Speaker 2 00:02] hi\n";
    note.corrections = {{"Speaker 2", "Bo Chen"}};
    frames.push_back(st::source_frame(note));
  }
  return st::build_stream(frames);
}

// The answer or the failure text, with allocations failing only inside the call. An exception that
// leaves the call (the refusal's own text could not be made) is named as such.
std::string outcome_while_failing(const st::Bytes& stream, unsigned workers, uint64_t nth, uint64_t run) {
  Result<std::vector<uint8_t>> answer = make_error("not run");
  bool threw = false;
  testing::fail_allocations(nth, run);
  try {
    answer = graph_worker::process_policy_graph_stream_with_workers(stream, workers);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  testing::stop_failing_allocations();
  if (threw) return "exception: std::bad_alloc";
  if (!answer.ok()) return answer.error();
  return std::string(answer->begin(), answer->end());
}

// The rebuild's elapsed milliseconds are the one part of an answer that may differ between two runs.
std::string without_timing(std::string answer) {
  const size_t at = answer.find("\"rebuild_ms\":");
  if (at == std::string::npos) return answer;
  size_t end = at + 13;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  return answer.erase(at, end - at);
}

TEST(AllocationFailures, EveryAllocationOfASmallRequestAnswersOrRefuses) {
  graph::ManualWallClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));
  const st::Bytes stream = small_stream();
  // Unfailed runs first: they also settle what the libraries set up once per process.
  const std::string expected = without_timing(outcome_while_failing(stream, 0, UINT64_MAX, 1));
  ASSERT_EQ(expected.rfind("{\"schema_version\":2", 0), 0u) << expected;
  ASSERT_EQ(without_timing(outcome_while_failing(stream, 7, UINT64_MAX, 1)), expected);

  for (const unsigned workers : {0u, 7u}) {
    testing::count_allocations();
    (void)graph_worker::process_policy_graph_stream_with_workers(stream, workers);
    testing::stop_failing_allocations();
    // Threads make the count vary a little from run to run: the sweep goes a little past it.
    const uint64_t total = testing::allocations_counted() + testing::allocations_counted() / 8;
    ASSERT_GT(total, 100u);
    uint64_t refused = 0;
    // One failed allocation at every N on one thread, and at every few N with threads (whose
    // allocations come in no fixed order anyway); a run of 64 at every 16th of those, so that the
    // retry on one thread fails too.
    const uint64_t stride = workers == 0 ? ONE_THREAD_STRIDE : THREADED_STRIDE;
    for (uint64_t nth = 1; nth <= total; nth += stride) {
      for (uint64_t run : {uint64_t{1}, uint64_t{64}}) {
        if (run > 1 && (nth / stride) % 16 != 0) continue;
        const std::string outcome = without_timing(outcome_while_failing(stream, workers, nth, run));
        if (outcome == REFUSAL) {
          ++refused;
          continue;
        }
        // A run that outlasts the retry may leave no memory for the refusal's own text either; the
        // exception then leaves the call, and its caller answers with its failure reply.
        if (run > 1 && outcome == "exception: std::bad_alloc") continue;
        ASSERT_EQ(outcome, expected) << "allocation " << nth << " (a run of " << run << ") failed, " << workers
                                     << " workers";
      }
    }
    // On one thread the sweep reached the request's own work, not only what it absorbs. (With
    // threads a single failure falls back to one thread, which answers.)
    if (workers == 0) {
      EXPECT_GT(refused, 0u);
    }
  }
}

}  // namespace
}  // namespace pellora
