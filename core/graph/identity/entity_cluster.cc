/*
 * Two alias passes over the people table. suggest_aliases pairs names that share leading
 * lower-cased words. cluster_aliases classifies every pair using keys computed once per row,
 * groups the pairs that are not Distinct with the union-find in cluster_entities, and orders each
 * cluster's members. Both passes read all rows into memory first and charge the projection
 * counters per row, per pair and per kept result, returning the first error or budget failure.
 * Shared-meeting counts come from one SharedMeetingCounter that read_once loads only when the
 * first pair needs it.
 */
#include "core/graph/identity/entity_cluster.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>

#include "base/result.h"
#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" stored as C3 A9 counts
// once.
size_t utf8_length(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What classify_name_pair needs of one name, computed once per candidate row rather than once
// per pair; classify_keys gives the same verdict as classifying the names themselves.
struct NameKeys {
  // Set for names over MAX_ENTITY_FIELD_BYTES; the other fields then stay empty and classify_keys
  // returns Distinct before reading them.
  bool oversized = false;
  std::string folded;  // name_key_fold, punctuation kept
  std::string key;     // keep_alphanumerics of folded
  // Code points of `key`, so the more-than-two rule counts characters, not bytes.
  size_t key_chars = 0;
  bool single_word = false;
  bool ascii = false;
};

NameKeys name_keys(std::string_view name) {
  NameKeys keys;
  if (name.size() > MAX_ENTITY_FIELD_BYTES) {
    keys.oversized = true;
    return keys;
  }
  keys.folded = name_key_fold(name);
  keys.key = keep_alphanumerics(keys.folded);
  keys.key_chars = utf8_length(keys.key);
  keys.single_word = split_words(keys.folded).size() == 1;
  keys.ascii = is_ascii(keys.folded);
  return keys;
}

NameMatch classify_keys(const NameKeys& a, const NameKeys& b) {
  // Oversized names and empty keys are ruled out first, so the later checks can index into
  // non-empty text.
  if (a.oversized || b.oversized) return NameMatch::kDistinct;
  if (a.key.empty() || b.key.empty()) return NameMatch::kDistinct;
  // Equal keys count as Same only past two characters: "Al" and "AL" share a two-character key and
  // stay Distinct.
  if (a.key == b.key) return a.key_chars > 2 ? NameMatch::kSame : NameMatch::kDistinct;
  if (!a.single_word || !b.single_word) return NameMatch::kDistinct;
  // Both folded names are non-empty here: each holds one word.
  if (!a.ascii || !b.ascii || a.folded[0] != b.folded[0]) return NameMatch::kDistinct;
  // The edit distance runs over folded bytes; the ASCII check above makes each byte one character.
  const size_t shorter = std::min(a.folded.size(), b.folded.size());
  // The tolerance depends on the shorter folded length: "Kevin" (5 bytes) allows 1 edit, "Steven"
  // (6 bytes) allows 2.
  const size_t k = shorter < 6 ? 1 : 2;
  return within_edit_distance(a.folded, b.folded, k) ? NameMatch::kNear : NameMatch::kDistinct;
}

struct AliasCandidate {
  std::string slug;
  std::string name;
  std::vector<std::string> lower_words;  // words of the string-lower-cased name
  std::string lower;
};

GraphResult<std::vector<AliasCandidate>> read_alias_candidates(GraphIndex& index) {
  GraphResult<SqliteStatement> stmt = index.prepare(SELECT_ALIAS_CANDIDATES_SQL);
  if (!stmt.ok()) return std::move(stmt).take_error();
  std::vector<AliasCandidate> rows;
  for (;;) {
    GraphResult<bool> row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) break;
    // Checked before a row is added, so exactly MAX_SCAN_ROWS rows are accepted and the next one
    // fails the read.
    if (rows.size() >= MAX_SCAN_ROWS) return GraphError::io("graph alias candidate budget exceeded");
    GraphResult<std::string> slug = stmt->column_text(0);
    if (!slug.ok()) return std::move(slug).take_error();
    GraphResult<std::string> name = stmt->column_text(1);
    if (!name.ok()) return std::move(name).take_error();
    // The lower-cased fields stay empty here; suggest_aliases fills them after charging the rows.
    rows.push_back(AliasCandidate{std::move(*slug), std::move(*name), {}, {}});
  }
  return rows;
}

GraphResult<std::vector<ClusterCandidate>> read_cluster_candidates(GraphIndex& index) {
  GraphResult<SqliteStatement> stmt = index.prepare(SELECT_CLUSTER_CANDIDATES_SQL);
  if (!stmt.ok()) return std::move(stmt).take_error();
  std::vector<ClusterCandidate> rows;
  for (;;) {
    GraphResult<bool> row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) break;
    if (rows.size() >= MAX_SCAN_ROWS) {
      return GraphError::io("graph alias-cluster candidate budget exceeded");
    }
    GraphResult<std::string> slug = stmt->column_text(0);
    if (!slug.ok()) return std::move(slug).take_error();
    GraphResult<std::string> name = stmt->column_text(1);
    if (!name.ok()) return std::move(name).take_error();
    GraphResult<int64_t> meeting_count = stmt->column_int64(2);
    if (!meeting_count.ok()) return std::move(meeting_count).take_error();
    rows.push_back(ClusterCandidate{std::move(*slug), std::move(*name), *meeting_count});
  }
  return rows;
}

GraphStatus read_once(GraphIndex& index, std::optional<SharedMeetingCounter>& meetings) {
  // Once loaded, the counter is reused without touching the index, so each pass reads it at most
  // once and never when no pair qualifies.
  if (meetings) return {};
  GraphResult<SharedMeetingCounter> read = SharedMeetingCounter::read(index);
  if (!read.ok()) return std::move(read).take_error();
  meetings.emplace(std::move(*read));
  return {};
}

// Walks up to the root, then points every node on the path straight at it; std::exchange returns
// the old parent so the second walk can continue.
size_t find_root(std::vector<size_t>& parent, size_t x) {
  size_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) x = std::exchange(parent[x], root);
  return root;
}

}  // namespace

GraphResult<std::vector<AliasSuggestion>> suggest_aliases(GraphIndex& index,
                                                          const CorpusBudget& budget,
                                                          ProjectionCounters& counters) {
  GraphResult<std::vector<AliasCandidate>> read = read_alias_candidates(index);
  if (!read.ok()) return std::move(read).take_error();
  std::vector<AliasCandidate>& rows = *read;
  // All rows are charged before any pair, so this budget failure comes before the quadratic loop.
  PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, rows.size(), budget.deadline));
  for (AliasCandidate& row : rows) {
    row.lower = lower_case_text(row.name);
    // Words come from the string-lower-cased name, not the name-key folding the cluster pass uses.
    for (std::string_view word : split_words(row.lower)) row.lower_words.emplace_back(word);
  }

  std::vector<AliasSuggestion> suggestions;
  std::optional<SharedMeetingCounter> meetings;  // read when the first pair needs it
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = i + 1; j < rows.size(); ++j) {
      // Each pair examined is charged, kept or not: 7 rows give 21 charges.
      PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, 1, budget.deadline));
      const AliasCandidate& a = rows[i];
      const AliasCandidate& b = rows[j];
      // Names equal after lower-casing, such as "Ana Lima" and "ana lima", are skipped.
      if (a.lower == b.lower) continue;
      if (a.lower_words.empty() || b.lower_words.empty()) continue;
      if (a.lower_words[0] != b.lower_words[0]) continue;
      const size_t wa = a.lower_words.size();
      const size_t wb = b.lower_words.size();
      const bool same_second = wa >= 2 && wb >= 2 && a.lower_words[1] == b.lower_words[1];
      // Exactly one side must be a single word: "Ana" with "Ana Souza" qualifies; "Ana Lima" with
      // "Ana Souza" has two words each and different second words, so it is skipped.
      const bool one_single = (wa == 1) != (wb == 1);
      if (!same_second && !one_single) continue;

      // The shared-meeting counter is loaded only here, once a pair has passed every name check.
      PELLORA_RETURN_IF_ERROR(read_once(index, meetings));
      const uint64_t shared = meetings->count(a.slug, b.slug);
      PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, a.name.size(), budget.deadline));
      PELLORA_RETURN_IF_ERROR(charge_entity_string(counters, b.name.size(), budget.deadline));
      suggestions.push_back(AliasSuggestion{a.name, b.name, shared});
      // One more item per kept suggestion, after both names' bytes are charged.
      PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, 1, budget.deadline));
    }
  }
  return suggestions;
}

GraphResult<std::vector<AliasCluster>> cluster_aliases(GraphIndex& index,
                                                       const CorpusBudget& budget,
                                                       ProjectionCounters& counters) {
  GraphResult<std::vector<ClusterCandidate>> read = read_cluster_candidates(index);
  if (!read.ok()) return std::move(read).take_error();
  const std::vector<ClusterCandidate>& rows = *read;
  PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, rows.size(), budget.deadline));

  std::vector<NameKeys> keys;
  keys.reserve(rows.size());
  // Keys are computed once per row, so the pair loop below only compares them.
  for (const ClusterCandidate& row : rows) keys.push_back(name_keys(row.name));

  std::vector<CandidateEdge> edges;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = i + 1; j < rows.size(); ++j) {
      PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, 1, budget.deadline));
      // Same and Near both become edges; every edge holds i < j.
      if (classify_keys(keys[i], keys[j]) != NameMatch::kDistinct) {
        edges.emplace_back(i, j);
        PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, 1, budget.deadline));
      }
    }
  }

  std::optional<std::vector<std::vector<size_t>>> clusters =
      cluster_entities(rows.size(), edges, budget);
  // cluster_entities gives nothing only when the deadline is reached, which is reported as budget
  // exhaustion.
  if (!clusters.has_value()) return corpus_budget_exhausted();

  std::vector<AliasCluster> out;
  std::optional<SharedMeetingCounter> meetings;  // read when the first pair needs it
  for (std::vector<size_t>& members : *clusters) {
    // At most 10,000 members, so doubling cannot overflow.
    PELLORA_RETURN_IF_ERROR(
        charge_projection_items(counters, 2 * static_cast<uint64_t>(members.size()), budget.deadline));
    uint64_t max_shared = 0;
    for (size_t x = 0; x < members.size(); ++x) {
      for (size_t y = x + 1; y < members.size(); ++y) {
        PELLORA_RETURN_IF_ERROR(charge_projection_items(counters, 1, budget.deadline));
        PELLORA_RETURN_IF_ERROR(read_once(index, meetings));
        // The largest count over every member pair; for a two-member cluster this is that pair's
        // count.
        max_shared = std::max(max_shared, meetings->count(rows[members[x]].slug, rows[members[y]].slug));
      }
    }
    // Positions arrive ascending, which is slug order; members are reordered by meeting count,
    // highest first, with slug as the tiebreak.
    std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
      if (rows[x].meeting_count != rows[y].meeting_count) {
        return rows[x].meeting_count > rows[y].meeting_count;
      }
      return rows[x].slug < rows[y].slug;
    });
    // Both strings of every member are charged before the cluster copies them.
    for (size_t member : members) {
      PELLORA_RETURN_IF_ERROR(
          charge_entity_string(counters, rows[member].name.size(), budget.deadline));
      PELLORA_RETURN_IF_ERROR(
          charge_entity_string(counters, rows[member].slug.size(), budget.deadline));
    }
    // Names and slugs are built from the same sorted member list, so they line up by index.
    out.push_back(AliasCluster{cluster_member_names(members, rows),
                               cluster_member_slugs(members, rows), max_shared});
  }
  return out;
}

NameMatch classify_name_pair(std::string_view a, std::string_view b) {
  return classify_keys(name_keys(a), name_keys(b));
}

bool is_single_word(std::string_view name) {
  return split_words(name_key_fold(name)).size() == 1;
}

bool within_edit_distance(std::string_view a, std::string_view b, size_t k) {
  const size_t la = a.size();
  const size_t lb = b.size();
  // The length gap alone needs that many insertions: "" against "ab" has gap 2, so k = 1 fails
  // here.
  const size_t gap = la > lb ? la - lb : lb - la;
  if (gap > k) return false;
  // No distance exceeds the longer length; this also keeps k + 1 below from overflowing.
  if (k >= std::max(la, lb)) return true;

  const size_t over = k + 1;  // every cell outside the band, and every cell beyond k
  std::vector<size_t> prev(lb + 1, over);
  std::vector<size_t> cur(lb + 1, over);
  // First row: turning the empty prefix into b's first j bytes costs j; cells beyond k keep
  // `over`.
  for (size_t j = 0; j <= std::min(lb, k); ++j) prev[j] = j;

  for (size_t i = 1; i <= la; ++i) {
    // Only cells with |i - j| <= k can be within k: for i = 5 and k = 2, only j from 3 to 7 are
    // computed.
    const size_t lo = i > k ? i - k : 0;
    const size_t hi = std::min(lb, i + k);  // k < max(la, lb), so i + k cannot overflow
    size_t row_min = over;
    if (lo == 0) {
      cur[0] = i;  // i <= k here
      row_min = i;
    } else {
      cur[lo - 1] = over;
    }
    for (size_t j = std::max<size_t>(lo, 1); j <= hi; ++j) {
      const size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const size_t remove = prev[j] + 1;
      const size_t insert = cur[j - 1] + 1;
      // Capping at `over` stops values from rising past k + 1, so in-band cells and out-of-band
      // cells compare the same way.
      const size_t cell = std::min({substitute, remove, insert, over});
      cur[j] = cell;
      row_min = std::min(row_min, cell);
    }
    // The next row also reads one cell right of this band; bands only move right, so that cell
    // was never written and still holds `over`. The cell left of a band was, hence the reset above.
    if (row_min > k) return false;
    std::swap(prev, cur);
  }
  // After the last swap `prev` holds row la; its end cell is the distance, or `over` if it lay
  // outside the band.
  return prev[lb] <= k;
}

std::optional<std::vector<std::vector<size_t>>> cluster_entities(
    size_t n, const std::vector<CandidateEdge>& edges, const CorpusBudget& budget) {
  auto expired = [&] { return deadline_passed(budget.deadline); };

  if (expired()) return std::nullopt;
  std::set<CandidateEdge> pairs;
  for (const CandidateEdge& edge : edges) {
    // Self edges and positions at or beyond n are dropped; minmax turns (1,0) into (0,1), and the
    // set keeps each pair once, smaller position first.
    if (edge.first == edge.second || edge.first >= n || edge.second >= n) continue;
    pairs.insert(std::minmax(edge.first, edge.second));
  }

  if (expired()) return std::nullopt;
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  for (const CandidateEdge& pair : pairs) {
    const size_t ra = find_root(parent, pair.first);
    const size_t rb = find_root(parent, pair.second);
    // Union by smaller root: joining roots 4 and 0 sets parent[4] = 0.
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }

  if (expired()) return std::nullopt;
  // The smaller root always wins, so each root is its group's smallest position and walking the
  // positions in order meets the groups in ascending root order.
  std::vector<std::vector<size_t>> groups;
  // SIZE_MAX marks a root that has no group yet.
  std::vector<size_t> group_of_root(n, SIZE_MAX);
  for (size_t position = 0; position < n; ++position) {
    const size_t root = find_root(parent, position);
    if (group_of_root[root] == SIZE_MAX) {
      group_of_root[root] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[root]].push_back(position);
  }

  if (expired()) return std::nullopt;
  std::vector<std::vector<size_t>> clusters;
  for (const std::vector<size_t>& group : groups) {
    if (expired()) return std::nullopt;
    // Groups of one are dropped.
    if (group.size() < 2) continue;
    bool complete = true;
    for (size_t x = 0; x < group.size() && complete; ++x) {
      for (size_t y = x + 1; y < group.size(); ++y) {
        if (expired()) return std::nullopt;
        // Members are ascending positions, so {group[x], group[y]} already has the smaller-first
        // order the set stores.
        if (pairs.count({group[x], group[y]}) == 0) {
          complete = false;
          break;
        }
      }
    }
    if (complete) {
      clusters.push_back(group);
      continue;
    }
    // An incomplete group is split into its edges: the chain 0-1-2 gives {0,1} and {1,2}.
    for (size_t x = 0; x < group.size(); ++x) {
      for (size_t y = x + 1; y < group.size(); ++y) {
        if (expired()) return std::nullopt;
        if (pairs.count({group[x], group[y]}) != 0) clusters.push_back({group[x], group[y]});
      }
    }
  }

  if (expired()) return std::nullopt;
  // Whole groups and split pairs are interleaved by their position lists, for example {0,3},
  // {1,2}, {3,4}.
  std::stable_sort(clusters.begin(), clusters.end());
  return clusters;
}

// Copies in the given member order; cluster_aliases calls this after sorting, so names match slugs
// by index.
std::vector<std::string> cluster_member_names(const std::vector<size_t>& cluster,
                                              const std::vector<ClusterCandidate>& rows) {
  std::vector<std::string> names;
  names.reserve(cluster.size());
  for (size_t member : cluster) names.push_back(rows[member].name);
  return names;
}

std::vector<std::string> cluster_member_slugs(const std::vector<size_t>& cluster,
                                              const std::vector<ClusterCandidate>& rows) {
  std::vector<std::string> slugs;
  slugs.reserve(cluster.size());
  for (size_t member : cluster) slugs.push_back(rows[member].slug);
  return slugs;
}

}  // namespace pellora::graph
