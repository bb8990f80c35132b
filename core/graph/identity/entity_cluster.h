// Reports people that different notes may have filed under several slugs ("Jon" and "John",
// "Ana" and "Ana Lima"). Nothing is merged: at the end of a rebuild that asks for alias
// statistics, two passes over the finished people table produce suggestions (names sharing
// their leading words) and clusters (names equal after folding, or one or two typing errors
// apart). Both passes are quadratic in the number of people; a 10,000-row cap, a one-item charge
// per pair and the rebuild's deadline bound them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"
#include "core/graph/index/projection_records.h"

namespace pellora::graph {

inline constexpr std::string_view SELECT_ALIAS_CANDIDATES_SQL =
    "SELECT slug, name FROM people ORDER BY slug";
inline constexpr std::string_view SELECT_CLUSTER_CANDIDATES_SQL =
    "SELECT slug, name, meeting_count FROM people ORDER BY slug";

enum class NameMatch { kSame, kNear, kDistinct };

// One people row of the cluster pass; candidates are named by their position in slug order.
struct ClusterCandidate {
  std::string slug;
  std::string name;
  int64_t meeting_count = 0;
};

// A pair of candidate positions whose names are not Distinct.
using CandidateEdge = std::pair<size_t, size_t>;

// Pairs of names that share their first word and either their second word or where exactly one
// is a single word, in pair order (first name's slug, then the second's), with the meetings both
// attended or spoke in. Charges the budget and counters for rows, pairs and kept names.
GraphResult<std::vector<AliasSuggestion>> suggest_aliases(GraphIndex& index,
                                                          const CorpusBudget& budget,
                                                          ProjectionCounters& counters);

// Groups of names that classify_name_pair does not call Distinct. Members are listed by meeting
// count (highest first), then slug; max_shared_meetings is the largest shared-meeting count over
// the member pairs.
GraphResult<std::vector<AliasCluster>> cluster_aliases(GraphIndex& index,
                                                       const CorpusBudget& budget,
                                                       ProjectionCounters& counters);

// Same: equal alphanumeric folded keys of more than 2 characters. Near: two single ASCII words
// with the same first byte within edit distance 1 (shorter under 6 characters) or 2. Names over
// MAX_ENTITY_FIELD_BYTES are never compared.
NameMatch classify_name_pair(std::string_view a, std::string_view b);

// The folded name holds exactly one whitespace-separated word.
bool is_single_word(std::string_view name);

// Byte-wise Levenshtein distance of a and b is at most k. Only the band within k of the diagonal
// is computed, and the answer is false as soon as a whole row exceeds k.
bool within_edit_distance(std::string_view a, std::string_view b, size_t k);

// Clusters over positions 0..n-1: connected groups of the edges, kept whole when every member
// pair is an edge, otherwise split into their edges; groups of one are dropped; clusters sorted
// lexicographically. Edges naming a position twice or one at or beyond n are ignored. Nothing
// when the budget's deadline is reached before any step, group or pair.
std::optional<std::vector<std::vector<size_t>>> cluster_entities(
    size_t n, const std::vector<CandidateEdge>& edges, const CorpusBudget& budget);

// The members' names and slugs, in the cluster's member order. Every member is a position of
// `rows`.
std::vector<std::string> cluster_member_names(const std::vector<size_t>& cluster,
                                              const std::vector<ClusterCandidate>& rows);
std::vector<std::string> cluster_member_slugs(const std::vector<size_t>& cluster,
                                              const std::vector<ClusterCandidate>& rows);

}  // namespace pellora::graph
