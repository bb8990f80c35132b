// Ranked people: the answers of RelationshipMap, LosingTouch, People and RelationshipContext.
//
// Both functions only read a freshly rebuilt index, check the projection deadline once per row
// read and keep at most `limit` rows at any time: a row that cannot make the cut is dropped at
// once, so memory follows the limit, not the corpus.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_dates.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"
#include "core/graph/index/projection_records.h"
#include "core/graph/index/wall_clock.h"

namespace pellora::graph {

enum class PeopleRankMode {
  kRelationshipMap,  // every person with at least one meeting
  kLosingTouch,      // met at least three times and not seen for more than 21 days
};

inline constexpr std::string_view SELECT_RANKABLE_PEOPLE_SQL =
    "SELECT p.id, p.slug, p.name, p.meeting_count, p.last_seen FROM people p "
    "WHERE p.meeting_count > 0";
inline constexpr std::string_view SELECT_LOSING_TOUCH_PEOPLE_SQL =
    "SELECT p.id, p.slug, p.name, p.meeting_count, p.last_seen FROM people p "
    "WHERE p.meeting_count >= 3";
inline constexpr std::string_view SELECT_PERSON_TOPICS_SQL =
    "SELECT t.name FROM meeting_topics mt JOIN topics t ON mt.topic_id = t.id "
    "JOIN people_meetings pm ON pm.meeting_id = mt.meeting_id "
    "WHERE pm.person_id = ?1 AND pm.role IN ('attendee', 'speaker')";
inline constexpr std::string_view COUNT_OPEN_COMMITMENTS_SQL =
    "SELECT COUNT(*) FROM commitments WHERE person_id = ?1 AND status IN ('open', 'stale')";
inline constexpr std::string_view SELECT_OPEN_COMMITMENTS_WITH_SLUG_SQL =
    "SELECT c.text, c.status, c.due_date, c.created_at, c.commitment_type, m.title, m.date, "
    "p.name, p.slug FROM commitments c JOIN meetings m ON c.meeting_id = m.id "
    "JOIN people p ON c.person_id = p.id WHERE c.status IN ('open', 'stale')";

inline constexpr size_t TOP_TOPICS_PER_PERSON = 3;
inline constexpr double LOSING_TOUCH_DAYS = 21.0;
inline constexpr int64_t LOSING_TOUCH_MEETINGS = 3;
// days_since of a last_seen text that is not an RFC 3339 date and time.
inline constexpr double UNREADABLE_DAYS_SINCE = 999.0;

// Whole hours from `last_seen` (RFC 3339 text) to `now`, over 24, never below 0; seconds and
// hours both truncated toward zero. UNREADABLE_DAYS_SINCE when the text does not read.
// rank_people measures every row against one reading of wall_now.
double days_since(std::string_view last_seen, WallInstant now);

// At most `limit` people ordered by score, meeting count (both descending), slug, name. A limit
// above MAX_PROJECTION_LIMIT fails; 0 answers the empty list without running a statement. Fails
// on the deadline, on a 10,001st people row, on a 100,001st topic row of one person, on the
// retained-byte budget and on any database error.
GraphResult<std::vector<PersonRow>> rank_people(GraphIndex& index, MonotonicInstant deadline,
                                                PeopleRankMode mode, uint64_t limit);

// The ranked people (mode RelationshipMap) and, when asked, at most `limit` of their open
// commitments; `stats` is passed through unchanged. Commitments of people outside the returned
// list never appear.
GraphResult<PeopleProjection> project_people(GraphIndex& index, uint64_t limit,
                                             bool include_commitments,
                                             std::optional<RebuildStats> stats,
                                             MonotonicInstant deadline);

// Meeting date ascending, then text, person name (absent first) and commitment type descending:
// kept in descending order of this comparison, rows run by meeting date descending, then text,
// person name and commitment type ascending. Byte order throughout.
std::strong_ordering compare_commitment_rows(const CommitmentRow& a, const CommitmentRow& b);

}  // namespace pellora::graph
