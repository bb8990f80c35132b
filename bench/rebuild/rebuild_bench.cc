// The index rebuild over a realistic corpus, measured against floors taken in the same run.
//
// BM_RebuildAgainstFloor: 4,096 generated notes (5 to 15 attendees, people, entity links, action
// items, intents, decisions, tags, a speaker map, a 20 to 40 KiB transcript) and a vocabulary of
// known people as large as the 1,000,000-item budget allows for them (every note charges every
// vocabulary entry). The floor is what any rebuild must do with the same input: SHA-256 of every
// note text, libyaml's bare event parse of every front matter, and inserting as many rows as the
// rebuild stored into the same schema with prepared statements. "floor_ratio" is the rebuild's
// fastest time over the floor's fastest time.
//
// BM_AliasStatistics: a rebuild that computes alias suggestions and clusters over a corpus of about
// 700 distinct people, against the same rebuild without them ("alias_stats_ratio").
//
// BM_ProjectionsAgainstRebuild: on the index each rebuild leaves, the RelationshipMap projection
// with limit 10,000 and the People projection with commitments (limit 10,000), each timed alone
// and reported as its fastest time over the rebuild's fastest time ("relationship_map_ratio",
// "people_ratio"). Run over the main corpus and over its first 2,048 notes: the whole corpus holds
// more open commitments than the People projection's commitment scan may read, so there it ends
// with that budget's error, and the half corpus shows it answering.
//
// BM_ProcessorThreads: the whole request processor (stream read, rebuild, projection, envelope) on
// a stream of 4,096 generated notes (about 88 MiB, a relationship map of 25 people), with the
// graph worker's threads against the same processor on one thread, alternately in the same run,
// and each against the floor of BM_RebuildAgainstFloor over the same notes ("thread_ratio",
// "pool_floor_ratio", "one_thread_floor_ratio"). Then each mode once more in a child process under
// the graph worker's real ceilings (its address-space cap included), in a fresh process of this
// program that receives the stream after its ceilings are in place and answers on a thread of its
// own, as the worker does (bench/common/worker_child.h): the peak resident memory the
// processor added, the stream's own copy counted, over the stream's size ("peak_rss_ratio"), and
// the address space it took of its headroom, and its wall time there, where every page is touched
// for the first time as in the worker ("fresh_thread_ratio"). Run it on fewer cores with taskset; a single core
// takes the one-thread road, so there both times are of one thread.
//
// Each prints its ratio as a line on standard output as well.
#include <benchmark/benchmark.h>

#include "bench/common/worker_child.h"
#include "bench/common/yaml_floor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <time.h>

#include <string_view>

#include "core/graph/rebuild/ahead_pool.h"
#include "base/sha256.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/graph_worker.h"
#include "core/graph_worker/testing/stream_frames.h"
#include "core/worker_service/process_ceilings.h"
#include "core/graph/index/budget.h"
#include "core/graph/index/index.h"
#include "core/graph/projections/people_projection.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph/rebuild/rebuild.h"
#include "core/graph/index/text_keys.h"
#include "core/markdown/note.h"
#include "core/markdown/testing/corpus.h"

namespace {

using pellora::graph::CorpusBudget;
using pellora::graph::GraphIndex;
using pellora::graph::PolicyGraphSource;
using pellora::graph::ProjectionCounters;
using pellora::graph::RebuildStats;
using pellora::graph::RebuildVocabulary;
using Clock = std::chrono::steady_clock;

constexpr size_t CORPUS_NOTES = 4096;
constexpr size_t CORPUS_PEOPLE = 200;
constexpr size_t BODY_MIN_BYTES = 20 * 1024;
constexpr size_t BODY_MAX_BYTES = 40 * 1024;

// The stats corpus: fewer notes, so that the quadratic alias passes (one item per pair) still fit
// the item budget, drawn from a pool that gives 700 distinct people in the index.
constexpr size_t STATS_NOTES = 1024;
constexpr size_t STATS_PEOPLE = 682;
constexpr size_t STATS_VOCABULARY = 40;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<PolicyGraphSource> make_sources(size_t notes, size_t people, size_t body_min = BODY_MIN_BYTES,
                                            size_t body_max = BODY_MAX_BYTES) {
  std::vector<PolicyGraphSource> sources;
  sources.reserve(notes);
  pellora::corpus::Rng rng{1};
  for (size_t i = 0; i < notes; ++i) {
    PolicyGraphSource s;
    char name[64];
    std::snprintf(name, sizeof name, "/__pellora_graph_source/notes/%04zu.md", i);
    s.identifier = name;
    s.content = pellora::corpus::note_text(i, people, body_min, body_max, rng);
    s.content_sha256 =
        pellora::sha256_or_throw(std::span(reinterpret_cast<const uint8_t*>(s.content.data()), s.content.size()));
    sources.push_back(std::move(s));
  }
  return sources;
}

// The first `count` people of the corpus as the desktop application would send them.
RebuildVocabulary make_vocabulary(size_t count) {
  RebuildVocabulary vocabulary;
  vocabulary.correction_revision = "bench";
  for (size_t i = 0; i < count; ++i) {
    const std::string name = pellora::corpus::person_name(i);
    vocabulary.people.push_back({pellora::graph::slugify(name), name, {name.substr(0, name.find(' '))}});
  }
  return vocabulary;
}

struct RebuildRun {
  pellora::graph::GraphResult<RebuildStats> stats = pellora::graph::GraphError::database("not run");
  GraphIndex index;
  ProjectionCounters counters;
  double seconds = 0;
};

// One rebuild as a request runs it: a fresh bounded index, a new budget, the progress deadline.
// Only rebuild_graph_index is timed; the sources are copied before.
RebuildRun run_rebuild(const std::vector<PolicyGraphSource>& sources, const RebuildVocabulary& vocabulary,
                       bool alias_stats) {
  RebuildRun run;
  auto index = pellora::graph::open_bounded_graph_connection();
  if (!index.ok()) {
    std::fprintf(stderr, "cannot open the index: %s\n", index.error().message().c_str());
    std::abort();
  }
  run.index = std::move(*index);
  const CorpusBudget budget = pellora::graph::new_corpus_budget();
  pellora::graph::install_graph_progress_handler(run.index, budget.deadline);
  std::vector<PolicyGraphSource> copy = sources;
  const Clock::time_point start = Clock::now();
  run.stats = pellora::graph::rebuild_graph_index(run.index, std::move(copy), vocabulary, budget, run.counters,
                                                  alias_stats);
  run.seconds = seconds_since(start);
  return run;
}

bool fits_budget(const std::vector<PolicyGraphSource>& sources, size_t vocabulary) {
  return run_rebuild(sources, make_vocabulary(vocabulary), false).stats.ok();
}

// The largest vocabulary whose rebuild stays within the item budget: estimated from the items one
// rebuild without vocabulary charges (each entry costs its alias count plus 2 per admitted note),
// then stepped to the exact edge.
size_t largest_vocabulary(const std::vector<PolicyGraphSource>& sources) {
  RebuildRun bare = run_rebuild(sources, make_vocabulary(0), false);
  if (!bare.stats.ok() || bare.stats->meeting_count == 0) return 0;
  const uint64_t per_entry = 3 * bare.stats->meeting_count;
  size_t n = bare.counters.items >= pellora::graph::MAX_PROJECTION_ITEMS
                 ? 0
                 : static_cast<size_t>((pellora::graph::MAX_PROJECTION_ITEMS - bare.counters.items) / per_entry);
  if (fits_budget(sources, n)) {
    while (fits_budget(sources, n + 1)) ++n;
  } else {
    while (n > 0 && !fits_budget(sources, n - 1)) --n;
    if (n > 0) --n;
  }
  return n;
}

struct RowCounts {
  int64_t meetings = 0, decisions = 0, people = 0, people_meetings = 0, commitments = 0, topics = 0,
          meeting_topics = 0, metadata = 0;
};

RowCounts count_rows(GraphIndex& index) {
  RowCounts c;
  const std::pair<int64_t*, const char*> tables[] = {
      {&c.meetings, "meetings"},       {&c.decisions, "decisions"},     {&c.people, "people"},
      {&c.people_meetings, "people_meetings"}, {&c.commitments, "commitments"}, {&c.topics, "topics"},
      {&c.meeting_topics, "meeting_topics"}, {&c.metadata, "graph_metadata"}};
  for (const auto& [count, table] : tables) {
    auto n = index.query_single_int64(std::string("SELECT COUNT(*) FROM ") + table);
    if (!n.ok()) std::abort();
    *count = *n;
  }
  return c;
}

void must(const pellora::graph::GraphStatus& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "floor insert failed: %s\n", status.error().message().c_str());
    std::abort();
  }
}

// Inserts the given numbers of rows into a fresh index of the same schema, one prepared statement
// per table, in one transaction, with texts of typical lengths. Returns the seconds it took.
double insert_rows(const RowCounts& c) {
  auto opened = pellora::graph::open_bounded_graph_connection();
  if (!opened.ok()) std::abort();
  GraphIndex index = std::move(*opened);
  const Clock::time_point start = Clock::now();
  must(index.execute_batch("BEGIN IMMEDIATE"));
  char text[128];
  auto unique = [&](const char* prefix, int64_t i) {
    std::snprintf(text, sizeof text, "%s%08lld", prefix, static_cast<long long>(i));
    return std::string_view(text);
  };
  const std::string_view date = "2026-03-04T09:15:00-05:00";
  auto prepare = [&](std::string_view sql) {
    auto s = index.prepare(sql);
    if (!s.ok()) std::abort();
    return std::move(*s);
  };
  auto meetings = prepare("INSERT INTO meetings (path, title, date, duration_secs, content_type) VALUES (?1, ?2, ?3, ?4, ?5)");
  for (int64_t i = 0; i < c.meetings; ++i) {
    must(meetings.bind_all(unique("/__pellora_graph_source/notes/", i), "budget sync with Ana Lima", date, 2700, "meeting"));
    must(meetings.run());
  }
  auto decisions = prepare("INSERT INTO decisions (meeting_id, text, topic, authority) VALUES (?1, ?2, ?3, ?4)");
  for (int64_t i = 0; i < c.decisions; ++i) {
    must(decisions.bind_all(i % std::max<int64_t>(c.meetings, 1) + 1, "Move forward with the pricing proposal",
                            "pricing", "Ana Lima"));
    must(decisions.run());
  }
  auto people = prepare(
      "INSERT INTO people (slug, name, aliases, first_seen, last_seen, meeting_count) VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
  for (int64_t i = 0; i < c.people; ++i) {
    must(people.bind_all(unique("ana-lima-", i), "Ana Lima", "[\"Ana\"]", date, 3));
    must(people.run());
  }
  auto roles = prepare("INSERT INTO people_meetings (person_id, meeting_id, role) VALUES (?1, ?2, ?3)");
  const int64_t person_rows = std::max<int64_t>(c.people, 1);
  for (int64_t i = 0; i < c.people_meetings; ++i) {
    must(roles.bind_all(i % person_rows + 1, i / person_rows + 1, "attendee"));
    must(roles.run());
  }
  auto commitments = prepare(
      "INSERT INTO commitments (meeting_id, person_id, text, status, due_date, created_at, commitment_type) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (int64_t i = 0; i < c.commitments; ++i) {
    must(commitments.bind_all(i % std::max<int64_t>(c.meetings, 1) + 1, i % person_rows + 1,
                              "Follow up on the budget numbers", "open", "2026-05-12", date, "action_item"));
    must(commitments.run());
  }
  auto topics = prepare("INSERT INTO topics (name) VALUES (?1)");
  for (int64_t i = 0; i < c.topics; ++i) {
    must(topics.bind_all(unique("topic-", i)));
    must(topics.run());
  }
  auto meeting_topics = prepare("INSERT INTO meeting_topics (meeting_id, topic_id) VALUES (?1, ?2)");
  const int64_t topic_rows = std::max<int64_t>(c.topics, 1);
  for (int64_t i = 0; i < c.meeting_topics; ++i) {
    must(meeting_topics.bind_all(i / topic_rows + 1, i % topic_rows + 1));
    must(meeting_topics.run());
  }
  auto metadata = prepare("INSERT INTO graph_metadata (key, value) VALUES (?1, ?2)");
  for (int64_t i = 0; i < c.metadata; ++i) {
    must(metadata.bind_all(unique("key-", i), "211007b93a868db467ad1bd2873cc21449f27973c849f8355024882b20a0c985"));
    must(metadata.run());
  }
  must(index.execute_batch("COMMIT"));
  return seconds_since(start);
}

struct FloorParts {
  double sha = 0, yaml = 0, inserts = 0;
  double total() const { return sha + yaml + inserts; }
};

// What any rebuild must do with the notes: hash every text, parse every front matter's YAML events
// and insert as many rows as the rebuild stored.
FloorParts floor_of(const std::vector<PolicyGraphSource>& sources, const std::vector<std::string_view>& frontmatters,
                    const RowCounts& rows) {
  FloorParts floor;
  Clock::time_point start = Clock::now();
  for (const PolicyGraphSource& s : sources) {
    benchmark::DoNotOptimize(
        pellora::sha256_or_throw(std::span(reinterpret_cast<const uint8_t*>(s.content.data()), s.content.size())));
  }
  floor.sha = seconds_since(start);
  start = Clock::now();
  size_t events = 0;
  for (std::string_view text : frontmatters) events += pellora::bench::parse_yaml_events(text);
  benchmark::DoNotOptimize(events);
  floor.yaml = seconds_since(start);
  floor.inserts = insert_rows(rows);
  return floor;
}

struct MainCorpus {
  std::vector<PolicyGraphSource> sources;
  std::vector<std::string_view> frontmatters;  // views into sources
  RebuildVocabulary vocabulary;
};

const MainCorpus& main_corpus() {
  static const MainCorpus* corpus = [] {
    auto* c = new MainCorpus;
    c->sources = make_sources(CORPUS_NOTES, CORPUS_PEOPLE);
    for (const PolicyGraphSource& s : c->sources) c->frontmatters.push_back(pellora::markdown::split_frontmatter(s.content).first);
    c->vocabulary = make_vocabulary(largest_vocabulary(c->sources));
    return c;
  }();
  return *corpus;
}

void BM_RebuildAgainstFloor(benchmark::State& state) {
  const MainCorpus& corpus = main_corpus();
  uint64_t corpus_bytes = 0;
  for (const PolicyGraphSource& s : corpus.sources) corpus_bytes += s.content.size();

  double rebuild_best = std::numeric_limits<double>::infinity();
  double floor_best = rebuild_best, sha_best = rebuild_best, yaml_best = rebuild_best, insert_best = rebuild_best;
  RebuildStats stats;
  ProjectionCounters counters;
  for (auto _ : state) {
    RebuildRun run = run_rebuild(corpus.sources, corpus.vocabulary, false);
    if (!run.stats.ok()) {
      state.SkipWithError(("rebuild failed: " + run.stats.error().message()).c_str());
      return;
    }
    stats = *run.stats;
    counters = run.counters;
    const FloorParts parts = floor_of(corpus.sources, corpus.frontmatters, count_rows(run.index));
    const double floor = parts.total();
    const double sha = parts.sha, yaml = parts.yaml, inserts = parts.inserts;

    state.SetIterationTime(run.seconds);
    rebuild_best = std::min(rebuild_best, run.seconds);
    floor_best = std::min(floor_best, floor);
    sha_best = std::min(sha_best, sha);
    yaml_best = std::min(yaml_best, yaml);
    insert_best = std::min(insert_best, inserts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes));
  state.counters["notes"] = static_cast<double>(stats.meeting_count);
  state.counters["vocabulary"] = static_cast<double>(corpus.vocabulary.people.size());
  state.counters["items"] = static_cast<double>(counters.items);
  state.counters["people"] = static_cast<double>(stats.people_count);
  state.counters["rebuild_s"] = rebuild_best;
  state.counters["floor_s"] = floor_best;
  state.counters["floor_ratio"] = rebuild_best / floor_best;
  std::printf("rebuild/floor ratio: %.2f (rebuild %.3f s; floor %.3f s = sha256 %.3f + yaml events %.3f + inserts %.3f; "
              "%zu notes, %.1f MiB, vocabulary %zu, %llu items)\n",
              rebuild_best / floor_best, rebuild_best, floor_best, sha_best, yaml_best, insert_best,
              static_cast<size_t>(stats.meeting_count), static_cast<double>(corpus_bytes) / (1024.0 * 1024.0),
              corpus.vocabulary.people.size(), static_cast<unsigned long long>(counters.items));
}
BENCHMARK(BM_RebuildAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AliasStatistics(benchmark::State& state) {
  static const std::vector<PolicyGraphSource> sources = make_sources(STATS_NOTES, STATS_PEOPLE);
  const RebuildVocabulary vocabulary = make_vocabulary(STATS_VOCABULARY);
  double with_best = std::numeric_limits<double>::infinity();
  double without_best = with_best;
  RebuildStats stats;
  for (auto _ : state) {
    RebuildRun with = run_rebuild(sources, vocabulary, true);
    if (!with.stats.ok()) {
      state.SkipWithError(("rebuild with alias statistics failed: " + with.stats.error().message()).c_str());
      return;
    }
    RebuildRun without = run_rebuild(sources, vocabulary, false);
    if (!without.stats.ok()) {
      state.SkipWithError(("rebuild failed: " + without.stats.error().message()).c_str());
      return;
    }
    stats = *with.stats;
    state.SetIterationTime(with.seconds);
    with_best = std::min(with_best, with.seconds);
    without_best = std::min(without_best, without.seconds);
  }
  state.counters["people"] = static_cast<double>(stats.people_count);
  state.counters["suggestions"] = static_cast<double>(stats.alias_suggestions.size());
  state.counters["clusters"] = static_cast<double>(stats.alias_clusters.size());
  state.counters["alias_stats_ratio"] = with_best / without_best;
  std::printf("alias statistics ratio: %.2f (with %.3f s, without %.3f s; %llu people, %zu suggestions, %zu clusters)\n",
              with_best / without_best, with_best, without_best, static_cast<unsigned long long>(stats.people_count),
              stats.alias_suggestions.size(), stats.alias_clusters.size());
}
BENCHMARK(BM_AliasStatistics)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);


void BM_ProjectionsAgainstRebuild(benchmark::State& state) {
  const MainCorpus& corpus = main_corpus();
  const size_t notes = std::min(static_cast<size_t>(state.range(0)), corpus.sources.size());
  const std::vector<PolicyGraphSource> sources(corpus.sources.begin(),
                                               corpus.sources.begin() + static_cast<std::ptrdiff_t>(notes));
  constexpr uint64_t LIMIT = pellora::graph::MAX_PROJECTION_LIMIT;
  double rebuild_best = std::numeric_limits<double>::infinity();
  double map_best = rebuild_best, people_best = rebuild_best;
  size_t map_rows = 0, people_rows = 0, commitment_rows = 0;
  std::string people_error;
  for (auto _ : state) {
    RebuildRun run = run_rebuild(sources, corpus.vocabulary, false);
    if (!run.stats.ok()) {
      state.SkipWithError(("rebuild failed: " + run.stats.error().message()).c_str());
      return;
    }
    // As a request runs them: a fresh projection deadline once the rebuild is done.
    Clock::time_point start = Clock::now();
    auto map = pellora::graph::rank_people(run.index, pellora::graph::deadline_from_now(),
                                           pellora::graph::PeopleRankMode::kRelationshipMap, LIMIT);
    const double map_seconds = seconds_since(start);
    if (!map.ok()) {
      state.SkipWithError(("relationship map failed: " + map.error().message()).c_str());
      return;
    }
    map_rows = map->size();

    start = Clock::now();
    auto people = pellora::graph::project_people(run.index, LIMIT, true, std::nullopt,
                                                 pellora::graph::deadline_from_now());
    const double people_seconds = seconds_since(start);
    // A corpus with more open commitments than one scan may read fails the People projection by
    // design; its time to that answer is still the projection's cost.
    if (people.ok()) {
      people_rows = people->people.size();
      commitment_rows = people->commitments.size();
    } else {
      people_error = people.error().message();
    }

    state.SetIterationTime(map_seconds + people_seconds);
    rebuild_best = std::min(rebuild_best, run.seconds);
    map_best = std::min(map_best, map_seconds);
    people_best = std::min(people_best, people_seconds);
  }
  state.counters["rebuild_s"] = rebuild_best;
  state.counters["relationship_map_ratio"] = map_best / rebuild_best;
  state.counters["people_ratio"] = people_best / rebuild_best;
  std::printf("projection/rebuild ratios over %zu notes: relationship map %.4f (%.4f s, %zu rows), "
              "people with commitments %.4f (%.4f s, %zu people, %zu commitments%s%s); rebuild %.3f s\n",
              notes, map_best / rebuild_best, map_best, map_rows, people_best / rebuild_best,
              people_best, people_rows, commitment_rows, people_error.empty() ? "" : "; answered: ",
              people_error.c_str(), rebuild_best);
}
BENCHMARK(BM_ProjectionsAgainstRebuild)
    ->Arg(CORPUS_NOTES)
    ->Arg(CORPUS_NOTES / 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- The whole processor, with and without the pool ----

constexpr size_t STREAM_BODY_MIN_BYTES = 16 * 1024;
constexpr size_t STREAM_BODY_MAX_BYTES = 24 * 1024;
constexpr size_t STREAM_KNOWN_PEOPLE = 40;

struct ProcessorCorpus {
  std::vector<PolicyGraphSource> sources;  // for the floor
  std::vector<std::string_view> frontmatters;
  RebuildVocabulary vocabulary;
  std::vector<uint8_t> stream;
};

const ProcessorCorpus& processor_corpus() {
  static const ProcessorCorpus* corpus = [] {
    namespace st = pellora::graph_worker::testing;
    auto* c = new ProcessorCorpus;
    c->sources = make_sources(CORPUS_NOTES, CORPUS_PEOPLE, STREAM_BODY_MIN_BYTES, STREAM_BODY_MAX_BYTES);
    std::vector<st::Frame> frames;
    frames.push_back(st::Frame{1, st::bytes_of(st::request_json(2, R"({"operation":"relationship_map","limit":25})"))});
    frames.push_back(st::Frame{2, st::bytes_of(pellora::corpus::vocabulary_json(STREAM_KNOWN_PEOPLE, CORPUS_PEOPLE))});
    for (const PolicyGraphSource& s : c->sources) {
      st::SourceSpec source;
      source.identifier = s.identifier;
      source.content = s.content;
      frames.push_back(st::source_frame(source));
    }
    c->stream = st::build_stream(frames);
    for (const PolicyGraphSource& s : c->sources) c->frontmatters.push_back(pellora::markdown::split_frontmatter(s.content).first);
    c->vocabulary = make_vocabulary(STREAM_KNOWN_PEOPLE);
    return c;
  }();
  return *corpus;
}

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall time, and CPU time of the calling (ordered) thread and of the whole process (the pool's
// threads are joined before the processor returns, so theirs is in it).
struct ProcessorTime {
  double wall = 0, ordered_cpu = 0, all_cpu = 0;
};

ProcessorTime time_processor(const std::vector<uint8_t>& stream, unsigned workers, std::string* envelope) {
  const double thread_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const Clock::time_point start = Clock::now();
  auto answer = pellora::graph_worker::process_policy_graph_stream_with_workers(stream, workers);
  ProcessorTime time{seconds_since(start), cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_start,
                     cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start};
  *envelope = answer.ok() ? std::string(answer->begin(), answer->end()) : "error: " + answer.error();
  return time;
}

void BM_ProcessorThreads(benchmark::State& state) {
  const ProcessorCorpus& corpus = processor_corpus();
  const unsigned workers = pellora::graph::default_ahead_workers();
  double pool_best = std::numeric_limits<double>::infinity();
  double single_best = pool_best, floor_best = pool_best;
  ProcessorTime pool_cpu{pool_best, pool_best, pool_best}, single_cpu = pool_cpu;
  for (auto _ : state) {
    std::string pooled, single;
    const ProcessorTime pool_time = time_processor(corpus.stream, workers, &pooled);
    const ProcessorTime one_time = time_processor(corpus.stream, 0, &single);
    const double pool = pool_time.wall, one = one_time.wall;
    pool_cpu = ProcessorTime{0, std::min(pool_cpu.ordered_cpu, pool_time.ordered_cpu),
                             std::min(pool_cpu.all_cpu, pool_time.all_cpu)};
    single_cpu = ProcessorTime{0, 0, std::min(single_cpu.all_cpu, one_time.all_cpu)};
    if (pooled != single || pooled.rfind("error: ", 0) == 0) {
      state.SkipWithError(("the modes disagree or fail: " + pooled.substr(0, 200)).c_str());
      return;
    }
    // The floor of BM_RebuildAgainstFloor over the same notes: one untimed rebuild gives the rows.
    RebuildRun rows_run = run_rebuild(corpus.sources, corpus.vocabulary, false);
    if (!rows_run.stats.ok()) {
      state.SkipWithError("rebuild for the floor failed");
      return;
    }
    const double floor = floor_of(corpus.sources, corpus.frontmatters, count_rows(rows_run.index)).total();

    state.SetIterationTime(pool);
    pool_best = std::min(pool_best, pool);
    single_best = std::min(single_best, one);
    floor_best = std::min(floor_best, floor);
  }
  // On a machine shared with other work the wall times say little; the CPU times say what dedicated
  // cores would give: the ordered thread's own time, or all threads' time spread over the cores.
  const double cores = pellora::graph::usable_cores();
  const double modelled = std::max(pool_cpu.ordered_cpu, pool_cpu.all_cpu / cores) / single_cpu.all_cpu;
  const pellora::bench::WorkerChildMeasure pooled = pellora::bench::measure_in_worker_child(corpus.stream, workers);
  const pellora::bench::WorkerChildMeasure single = pellora::bench::measure_in_worker_child(corpus.stream, 0);
  const double stream_bytes = static_cast<double>(corpus.stream.size());
  state.counters["cores"] = pellora::graph::usable_cores();
  state.counters["workers"] = workers;
  state.counters["thread_ratio"] = pool_best / single_best;
  state.counters["pool_floor_ratio"] = pool_best / floor_best;
  state.counters["one_thread_floor_ratio"] = single_best / floor_best;
  state.counters["cpu_model_ratio"] = modelled;
  state.counters["fresh_thread_ratio"] = pooled.seconds / single.seconds;
  state.counters["peak_rss_ratio"] = static_cast<double>(pooled.added_resident) / stream_bytes;
  std::printf("processor pool/one-thread ratio: %.2f on %u cores with %u workers (pool %.3f s, one thread %.3f s; "
              "floor %.3f s: pool/floor %.2f, one-thread/floor %.2f; stream %.1f MiB)\n",
              pool_best / single_best, pellora::graph::usable_cores(), workers, pool_best, single_best, floor_best,
              pool_best / floor_best, single_best / floor_best, stream_bytes / (1024.0 * 1024.0));
  std::printf("processor CPU times: one thread %.3f s; pool: ordered thread %.3f s, all threads %.3f s; on %u "
              "dedicated cores that gives %.2f of one thread\n",
              single_cpu.all_cpu, pool_cpu.ordered_cpu, pool_cpu.all_cpu, pellora::graph::usable_cores(), modelled);
  std::printf("processor under the worker's ceilings: pool %s (%u of %u threads started), peak resident %.2fx the "
              "stream, %.0f MiB of the 1 GiB address-space headroom, %.3f s; one thread %s, %.2fx, %.0f MiB, %.3f s "
              "(fresh process: pool/one-thread %.2f)\n",
              pooled.ok ? "answered" : "FAILED", pooled.threads_started, workers,
              static_cast<double>(pooled.added_resident) / stream_bytes,
              static_cast<double>(pooled.added_address_space) / (1024.0 * 1024.0), pooled.seconds,
              single.ok ? "answered" : "FAILED", static_cast<double>(single.added_resident) / stream_bytes,
              static_cast<double>(single.added_address_space) / (1024.0 * 1024.0), single.seconds,
              pooled.seconds / single.seconds);
}
BENCHMARK(BM_ProcessorThreads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return pellora::bench::run_graph_benchmarks(argc, argv); }
