/*
 * Ranks people from the graph index and gathers the open commitments of those ranked. rank_people
 * scans the people statement through for_each_bounded_row and measures each row's days_since
 * against one wall-clock reading. For each row the mode keeps, it reads top topics and an
 * open-commitment count through statements prepared once and rebound per person, then scores the
 * row and places it in a BoundedRanking by binary search. project_people runs rank_people, then
 * may scan every open commitment, keeping those whose slug is among the ranked people, ordered by
 * compare_commitment_rows.
 */
#include "core/graph/projections/people_projection.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/graph/projections/bounded_ranking.h"
#include "core/graph/projections/projection_rows.h"

namespace pellora::graph {
namespace {

// Scales whole seconds to nanoseconds so a parsed instant and the wall clock can be subtracted.
constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

// ---- Row reading ----

// The person fields the scan reads before anything is decided about the row.
struct ScannedPerson {
  // The people row id, bound as ?1 in the topic and open-commitment statements.
  int64_t id = 0;
  PersonRow row;
};

// Column order follows the people SELECTs: id, slug, name, meeting_count, last_seen. `out` is
// written only after all five reads succeed, so a failed read leaves it as it was.
GraphStatus read_person(const SqliteStatement& stmt, ScannedPerson& out) {
  GraphResult<int64_t> id = stmt.column_int64(0);
  if (!id.ok()) return std::move(id).take_error();
  GraphResult<std::string> slug = stmt.column_text(1);
  if (!slug.ok()) return std::move(slug).take_error();
  GraphResult<std::string> name = stmt.column_text(2);
  if (!name.ok()) return std::move(name).take_error();
  GraphResult<int64_t> meetings = stmt.column_int64(3);
  if (!meetings.ok()) return std::move(meetings).take_error();
  GraphResult<std::string> last_seen = stmt.column_text(4);
  if (!last_seen.ok()) return std::move(last_seen).take_error();
  out.id = *id;
  out.row.slug = std::move(*slug);
  out.row.name = std::move(*name);
  out.row.meeting_count = *meetings;
  out.row.last_seen = std::move(*last_seen);
  return {};
}

// The person's most frequent topic names (count descending, then name), at most three.
GraphResult<std::vector<std::string>> top_topics_of(SqliteStatement& topics, int64_t person_id,
                                                    MonotonicInstant deadline) {
  // Rebinding ?1 lets one prepared statement serve the whole scan. The reset below readies it for
  // the next person.
  if (GraphStatus bound = topics.bind_all(person_id); !bound.ok()) {
    return std::move(bound).take_error();
  }
  // One result row per meeting-topic link, so a topic met in two meetings counts 2.
  std::unordered_map<std::string, uint64_t> counts;
  RetainedByteCounter retained = 0;
  GraphStatus counted = for_each_bounded_row(topics, deadline, MAX_TOPIC_ASSOCIATION_ROWS,
                                             "graph topic-association budget exceeded", [&]() -> GraphStatus {
    GraphResult<std::string> name = topics.column_text(0);
    if (!name.ok()) return std::move(name).take_error();
    auto found = counts.find(*name);
    if (found != counts.end()) {
      // Saturates rather than wrapping to 0.
      if (found->second != UINT64_MAX) ++found->second;
      return {};
    }
    // Only a name's first sight is charged, since a repeat adds no stored text.
    if (GraphStatus charged = charge_retained_bytes(retained, name->size()); !charged.ok()) return charged;
    counts.emplace(std::move(*name), 1);
    return {};
  });
  if (!counted.ok()) return std::move(counted).take_error();
  topics.reset();

  std::vector<std::pair<std::string, uint64_t>> ordered(counts.begin(), counts.end());
  const size_t keep = std::min(ordered.size(), TOP_TOPICS_PER_PERSON);
  // Only the first `keep` entries are sorted. Example: budget 2, hiring 2, roadmap 1, zebra 1
  // gives budget, hiring, roadmap, the last chosen over zebra by byte order.
  std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(keep),
                    ordered.end(), [](const auto& a, const auto& b) {
                      if (a.second != b.second) return a.second > b.second;
                      return a.first < b.first;
                    });
  std::vector<std::string> top;
  top.reserve(keep);
  for (size_t k = 0; k < keep; ++k) top.push_back(std::move(ordered[k].first));
  return top;
}

GraphStatus prepare_once(GraphIndex& index, std::string_view sql,
                         std::optional<SqliteStatement>& stmt) {
  // A held statement is returned as is, without looking at `sql`, so each slot must always be used
  // with the same text.
  if (stmt.has_value()) return {};
  GraphResult<SqliteStatement> prepared = index.prepare(sql);
  if (!prepared.ok()) return std::move(prepared).take_error();
  stmt.emplace(std::move(prepared).value());
  return {};
}

// The ranking order: score and meeting count descending, then slug and name ascending.
bool ranks_before(const PersonRow& a, const PersonRow& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.meeting_count != b.meeting_count) return a.meeting_count > b.meeting_count;
  if (a.slug != b.slug) return a.slug < b.slug;
  return a.name < b.name;
}

// Open commitments of the people whose slugs are given, at most `limit`, best first.
GraphResult<std::vector<CommitmentRow>> commitments_of(GraphIndex& index,
                                                       const std::vector<PersonRow>& people,
                                                       uint64_t limit,
                                                       MonotonicInstant deadline) {
  // The views point into the slugs of `people`, which outlives this call's use of them.
  std::unordered_set<std::string_view> slugs;
  slugs.reserve(people.size());
  for (const PersonRow& person : people) slugs.insert(person.slug);

  GraphResult<SqliteStatement> stmt = index.prepare(SELECT_OPEN_COMMITMENTS_WITH_SLUG_SQL);
  if (!stmt.ok()) return std::move(stmt).take_error();
  BoundedRanking<CommitmentRow> kept(limit);
  GraphStatus scanned = for_each_bounded_row(*stmt, deadline, MAX_SCAN_ROWS,
                                             "graph commitment scan budget exceeded", [&]() -> GraphStatus {
    GraphResult<CommitmentRow> row = read_commitment_row(*stmt);
    GraphResult<std::string> slug = stmt->column_text(8);
    // Both columns are read before either is checked, and the row's error is reported first.
    if (!row.ok()) return std::move(row).take_error();
    if (!slug.ok()) return std::move(slug).take_error();
    // Rows of people outside the ranked list are skipped, yet each still counts toward
    // MAX_SCAN_ROWS.
    if (!slugs.contains(*slug)) return {};

    // Kept in descending order; a row equal to kept rows goes right before the last of them.
    const size_t first_not_above = kept.partition_point(
        0, [&](const CommitmentRow& k) { return compare_commitment_rows(k, *row) > 0; });
    const size_t first_below = kept.partition_point(
        first_not_above, [&](const CommitmentRow& k) { return compare_commitment_rows(k, *row) == 0; });
    // Example with three equal rows read as T, F, V. T alone gives [T]. F finds the equal run at
    // 0..1 and goes to 0, giving [F, T]. V finds the run at 0..2 and goes to 1, giving [F, V, T].
    // With no equal run the row goes at first_not_above.
    kept.insert_at(first_below != first_not_above ? first_below - 1 : first_not_above,
                   std::move(*row));
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  std::vector<CommitmentRow> rows = std::move(kept).take();

  // Charged after the scan over the kept rows only, in one counter.
  RetainedByteCounter retained = 0;
  for (const CommitmentRow& row : rows) {
    if (GraphStatus charged = charge_commitment_row(retained, row); !charged.ok()) {
      return std::move(charged).take_error();
    }
  }
  return rows;
}

// A ranked person's top topics and count of open commitments, each statement prepared for the first
// person who needs it.
GraphStatus read_topics_and_open_commitments(GraphIndex& index, ScannedPerson& scanned, MonotonicInstant deadline,
                                             std::optional<SqliteStatement>& topics,
                                             std::optional<SqliteStatement>& open_count) {
  PersonRow& row = scanned.row;
  if (GraphStatus prepared = prepare_once(index, SELECT_PERSON_TOPICS_SQL, topics); !prepared.ok()) {
    return prepared;
  }
  GraphResult<std::vector<std::string>> top = top_topics_of(*topics, scanned.id, deadline);
  if (!top.ok()) return std::move(top).take_error();
  row.top_topics = std::move(*top);

  if (GraphStatus prepared = prepare_once(index, COUNT_OPEN_COMMITMENTS_SQL, open_count); !prepared.ok()) {
    return prepared;
  }
  if (GraphStatus bound = open_count->bind_all(scanned.id); !bound.ok()) return bound;
  GraphResult<int64_t> open = open_count->query_single_int64();
  if (!open.ok()) return std::move(open).take_error();
  row.open_commitments = *open;
  return {};
}

// Recent meetings count most, and a person seen under fewer than three topics counts for less.
void score_person(PersonRow& row) {
  // Example: 30 days, 2 meetings and three topics give 1/(1+1) × 2 × 1 = 1.0, and with two topics
  // the factor is 2/3. No topics give 0, whatever the meetings.
  const double recency = 1.0 / (row.days_since / 30.0 + 1.0);
  const double topic_factor = std::min(static_cast<double>(row.top_topics.size()) / 3.0, 1.0);
  row.score = recency * static_cast<double>(row.meeting_count);
  row.score = row.score * topic_factor;
}

// The texts of the people kept, in one retained-byte scope.
GraphStatus charge_ranked_people(const std::vector<PersonRow>& rows) {
  // One counter spans every kept person, so the retained-byte budget applies to the whole result.
  RetainedByteCounter retained = 0;
  for (const PersonRow& row : rows) {
    if (GraphStatus charged = charge_texts(retained, {&row.slug, &row.name, &row.last_seen}); !charged.ok()) {
      return charged;
    }
    for (const std::string& topic : row.top_topics) {
      if (GraphStatus charged = charge_texts(retained, {&topic}); !charged.ok()) return charged;
    }
  }
  return {};
}

}  // namespace

double days_since(std::string_view last_seen, WallInstant now) {
  const std::optional<Instant> seen = parse_rfc3339_instant(last_seen);
  if (!seen.has_value()) return UNREADABLE_DAYS_SINCE;
  // Years up to 9999 in nanoseconds overflow 64 bits, so the difference is taken in 128.
  const __int128 seen_ns =
      static_cast<__int128>(seen->unix_seconds) * NANOS_PER_SECOND + seen->nanosecond;
  const __int128 now_ns = now.time_since_epoch().count();
  // Integer division truncates toward zero, for the seconds and again for the hours.
  const __int128 seconds = (now_ns - seen_ns) / NANOS_PER_SECOND;
  // Example: 504 h 59 min 59 s gives 504 hours, 21.0 days. A time 59 min 59 s in the future
  // truncates to 0 hours.
  const __int128 hours = seconds / 3600;
  const double days = static_cast<double>(hours) / 24.0;
  return days < 0 ? 0.0 : days;
}

GraphResult<std::vector<PersonRow>> rank_people(GraphIndex& index, MonotonicInstant deadline,
                                                PeopleRankMode mode, uint64_t limit) {
  // Checked before anything else, so an oversize limit fails without touching the index.
  if (limit > MAX_PROJECTION_LIMIT) {
    return GraphError::io("graph relationship result limit exceeded");
  }
  // Nothing is prepared, so this answers even when the people table is missing.
  if (limit == 0) return std::vector<PersonRow>();
  BoundedRanking<PersonRow> kept(limit);

  GraphResult<SqliteStatement> people = index.prepare(
      mode == PeopleRankMode::kLosingTouch ? SELECT_LOSING_TOUCH_PEOPLE_SQL
                                           : SELECT_RANKABLE_PEOPLE_SQL);
  if (!people.ok()) return std::move(people).take_error();
  // Prepared for the first person who gets that far: a LosingTouch scan that keeps nobody runs
  // neither statement.
  std::optional<SqliteStatement> topics;
  std::optional<SqliteStatement> open_count;

  // One reading of the clock for the whole scan, so every row is measured against the same now.
  const WallInstant now = wall_now();
  // The row cap counts rows read, not kept: a LosingTouch scan over 10,001 people fails even when
  // it keeps none.
  GraphStatus ranked = for_each_bounded_row(*people, deadline, MAX_SCAN_ROWS,
                                            "graph relationship scan budget exceeded", [&]() -> GraphStatus {
    ScannedPerson scanned;
    if (GraphStatus read = read_person(*people, scanned); !read.ok()) return read;
    PersonRow& row = scanned.row;
    row.days_since = days_since(row.last_seen, now);
    // Strictly more than 21.0 days: exactly 504 hours does not qualify, 505 does, and an
    // unreadable date (999) always does.
    row.losing_touch =
        row.meeting_count >= LOSING_TOUCH_MEETINGS && row.days_since > LOSING_TOUCH_DAYS;
    // A person who is not losing touch costs no further statement in that mode.
    if (mode == PeopleRankMode::kLosingTouch && !row.losing_touch) return {};

    // In RelationshipMap mode this runs for every row, including those that will not make the cut,
    // since the score needs the topics.
    if (GraphStatus read = read_topics_and_open_commitments(index, scanned, deadline, topics, open_count);
        !read.ok()) {
      return read;
    }
    score_person(row);

    const size_t position =
        kept.partition_point(0, [&](const PersonRow& k) { return !ranks_before(row, k); });
    kept.insert_at(position, std::move(row));
    return {};
  });
  if (!ranked.ok()) return std::move(ranked).take_error();
  std::vector<PersonRow> rows = std::move(kept).take();

  if (GraphStatus charged = charge_ranked_people(rows); !charged.ok()) return std::move(charged).take_error();
  return rows;
}

GraphResult<PeopleProjection> project_people(GraphIndex& index, uint64_t limit,
                                             bool include_commitments,
                                             std::optional<RebuildStats> stats,
                                             MonotonicInstant deadline) {
  // Checked here with its own message before rank_people checks again.
  if (limit > MAX_PROJECTION_LIMIT) {
    return GraphError::io("graph people projection limit exceeded");
  }
  GraphResult<std::vector<PersonRow>> people =
      rank_people(index, deadline, PeopleRankMode::kRelationshipMap, limit);
  if (!people.ok()) return std::move(people).take_error();

  PeopleProjection projection;
  projection.stats = std::move(stats);
  // No commitment statement runs when commitments are not asked for or nobody was ranked.
  if (include_commitments && limit > 0 && !people->empty()) {
    GraphResult<std::vector<CommitmentRow>> commitments =
        commitments_of(index, *people, limit, deadline);
    if (!commitments.ok()) return std::move(commitments).take_error();
    projection.commitments = std::move(*commitments);
  }
  projection.people = std::move(*people);
  return projection;
}

std::strong_ordering compare_commitment_rows(const CommitmentRow& a, const CommitmentRow& b) {
  // Dates and texts compare bytewise. From text on, the operands are swapped so those keys run
  // ascending in a list kept descending.
  if (auto c = a.meeting_date <=> b.meeting_date; c != 0) return c;
  if (auto c = b.text <=> a.text; c != 0) return c;
  // An absent name orders before any present one.
  if (auto c = b.person_name <=> a.person_name; c != 0) return c;
  return b.commitment_type <=> a.commitment_type;
}

}  // namespace pellora::graph
