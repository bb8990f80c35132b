// Reading one large, realistic front matter (every key, nested records, health reports) against the
// floor of what any reader must do with it: libyaml's bare event parse of the same text. Both run in
// each iteration, so load from other processes hits them alike; "floor_ratio" is the reader's
// fastest time over the parse's fastest time.
#include <benchmark/benchmark.h>

#include "bench/common/yaml_floor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "core/markdown/frontmatter.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string load_fixture() {
  std::ifstream in(FRONTMATTER_FIXTURE, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in || text.empty()) {
    std::fprintf(stderr, "cannot read %s\n", FRONTMATTER_FIXTURE);
    std::abort();
  }
  return text;
}

// A misspelt key would be skipped as unknown and quietly shrink the work measured, so the fixture
// must fill every member.
bool fills_every_member(const pellora::markdown::Frontmatter& f) {
  return f.duration != pellora::markdown::DEFAULT_DURATION && f.source && f.source_id && f.source_sha256 &&
         f.imported_at && f.status && !f.processing_warnings.empty() && !f.tags.empty() && !f.attendees.empty() &&
         f.attendees_raw && f.calendar_event && f.calendar_association && !f.people.empty() &&
         !f.entities.people.empty() && !f.entities.projects.empty() && f.device && f.captured_at && f.context &&
         !f.action_items.empty() && !f.decisions.empty() && !f.intents.empty() && f.recorded_by && f.capture &&
         f.sensitivity && f.debrief && f.consent && f.consent_notice && f.visibility && !f.speaker_map.empty() &&
         !f.name_corrections.empty() && f.recording_health && !f.recording_health->capture_warnings.empty() &&
         f.speaker_mapping && f.summarization && f.template_name && !f.edited_sections.empty() && f.call_ended_at &&
         f.call_app;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ParseFrontmatter(benchmark::State& state) {
  const std::string text = load_fixture();
  {
    const pellora::Result<pellora::markdown::Frontmatter> check = pellora::markdown::parse_frontmatter(text);
    if (!check.ok()) {
      state.SkipWithError(("fixture does not parse: " + check.error()).c_str());
      return;
    }
    if (!fills_every_member(*check)) {
      state.SkipWithError("fixture leaves a member at its default");
      return;
    }
  }
  double reader_best = std::numeric_limits<double>::infinity();
  double floor_best = reader_best;
  for (auto _ : state) {
    const Clock::time_point reader_start = Clock::now();
    {
      pellora::Result<pellora::markdown::Frontmatter> result = pellora::markdown::parse_frontmatter(text);
      benchmark::DoNotOptimize(result);
    }
    const double reader = seconds_since(reader_start);

    const Clock::time_point floor_start = Clock::now();
    benchmark::DoNotOptimize(pellora::bench::parse_yaml_events(text));
    const double floor = seconds_since(floor_start);

    state.SetIterationTime(reader);
    reader_best = std::min(reader_best, reader);
    floor_best = std::min(floor_best, floor);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["fixture_bytes"] = static_cast<double>(text.size());
  state.counters["floor_ratio"] = reader_best / floor_best;
}
BENCHMARK(BM_ParseFrontmatter)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
