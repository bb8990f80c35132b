// The index rebuild: the only writer of the graph index.
//
// One call turns the notes of one request into the rows every projection reads (meetings,
// decisions, people and their roles, commitments, topics, three metadata rows), inside one
// transaction on a fresh index. Every note is charged to the request's budgets before its rows
// are written; a note whose front matter cannot be admitted is skipped without a trace, and any
// other failure ends the whole rebuild, leaving the transaction open for the caller to discard.
//
// With threads the rebuild is one pipeline, drawn here in this folder: a pool (ahead_pool.h) runs
// each note's checks and preparation (note_preparation.h) ahead of the caller, as far as a bound on
// the memory the prepared notes hold allows, measured as they allocate (held_memory.h); the caller
// takes the prepared notes in note order and runs the ordered steps (budgets, people merging,
// refusals: rebuild.cc); the rows they decide go to the writer (rebuild_writer.h), which writes
// them on a thread of its own and frees them on another. The people are added up over every note
// and each is written once, after the last note; the indexes are built after the rows. Blocks freed on one thread serve the
// allocations of another (block_cache.h). Without threads the same code runs on the caller alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_dates.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"
#include "core/graph/rebuild/note_records.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph/rebuild/rebuild_limits.h"
#include "core/graph/index/projection_records.h"
#include "core/graph/rebuild/source_feed.h"
#include "core/markdown/dates.h"
#include "core/markdown/frontmatter.h"
#include "core/markdown/records.h"

namespace pellora::graph {

// What the request's vocabulary frame supplied.
struct RebuildVocabulary {
  std::vector<markdown::EntityRef> people;  // the desktop application's known people
  std::string correction_revision;          // stored unchanged in the metadata
};

inline constexpr std::string_view GRAPH_CORPUS_ROOT = "/__pellora_graph_source";
inline constexpr std::string_view CORPUS_REVISION_DOMAIN = "pellora.graph.corpus-revision.v1";

// Fills the freshly created, empty index from the notes (in stream order) inside one
// transaction, charging `budget` and `counters`, and returns the statistics. Alias suggestions
// and clusters are computed only when `include_alias_stats` is set. On failure the transaction
// is left open: the caller discards the connection, so a partial index is never read.
//
// With `prepare_workers` above 0 that many threads besides the caller's share the work: helpers
// work out each note's front matter, speakers and people ahead of the ordered steps (see
// note_preparation.h), and from 3 on, two of them write the rows the ordered steps queue and free
// them (see rebuild_writer.h). The index, the statistics and the first error are the same as with
// none.
GraphResult<RebuildStats> rebuild_graph_index(GraphIndex& index, std::vector<PolicyGraphSource> sources,
                                              const RebuildVocabulary& vocabulary, const CorpusBudget& budget,
                                              ProjectionCounters& counters, bool include_alias_stats,
                                              unsigned prepare_workers = 0);

// The same with the notes of `sources`. A note the feed does not admit fails the rebuild with a
// placeholder error: whoever reads the feed's source answers with that source's own failure.
GraphResult<RebuildStats> rebuild_graph_index(GraphIndex& index, SourceFeed& sources,
                                              const RebuildVocabulary& vocabulary, const CorpusBudget& budget,
                                              ProjectionCounters& counters, bool include_alias_stats,
                                              unsigned prepare_workers);

// ---- Pieces of the rebuild, exposed for their tests ----

// One note that entered the index, for the corpus revision digest.
struct IndexedSource {
  std::string path;
  std::array<uint8_t, 32> content_sha256{};
};

// Path order of the digest: component by component ("/"-separated, each in byte order), a path
// before the longer paths it is a prefix of.
bool indexed_path_less(std::string_view a, std::string_view b);

// SHA-256 over the domain text, a zero byte and, for every source in the order given, its path
// length (64-bit little-endian), its path and its content digest; as 64 lower-case hex digits.
// The caller sorts the sources with indexed_path_less first.
std::string corpus_revision_digest(std::span<const IndexedSource> sources);

}  // namespace pellora::graph
