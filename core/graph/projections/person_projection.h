// One person named by a free-text selector: the person's profile, and open commitments (of that
// person, or of everybody when no selector is given).
//
// A selector names a person by slug (ASCII case-insensitive), by name or by alias (both compared
// through normalize_text_key). Every people row is scanned, so two people matching the same
// selector are always noticed, and every row's aliases are verified whether it matches or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/index/budget.h"
#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"
#include "core/graph/index/projection_records.h"

namespace pellora::graph {

inline constexpr std::string_view SELECT_PEOPLE_FOR_SELECTOR_SQL =
    "SELECT id, slug, name, aliases FROM people";
inline constexpr std::string_view SELECT_PERSON_NAME_SQL = "SELECT name FROM people WHERE id = ?1";
inline constexpr std::string_view SELECT_PERSON_MEETINGS_SQL =
    "SELECT m.path, m.title, m.date, m.content_type FROM meetings m "
    "JOIN people_meetings pm ON pm.meeting_id = m.id "
    "WHERE pm.person_id = ?1 AND pm.role IN ('attendee', 'speaker')";
inline constexpr std::string_view SELECT_PERSON_INTENTS_SQL =
    "SELECT m.path, m.title, m.date, m.content_type, c.commitment_type, c.text, p.name, "
    "c.status, c.due_date FROM commitments c JOIN meetings m ON m.id = c.meeting_id "
    "LEFT JOIN people p ON p.id = c.person_id "
    "WHERE c.person_id = ?1 AND c.status IN ('open', 'stale')";
inline constexpr std::string_view SELECT_PERSON_DECISIONS_SQL =
    "SELECT m.path, m.title, m.date, d.text, d.authority FROM decisions d "
    "JOIN meetings m ON m.id = d.meeting_id JOIN people_meetings pm ON pm.meeting_id = m.id "
    "WHERE pm.person_id = ?1 AND pm.role IN ('attendee', 'speaker')";
inline constexpr std::string_view SELECT_PROFILE_TOPICS_SQL =
    "SELECT t.name FROM meeting_topics mt JOIN topics t ON t.id = mt.topic_id "
    "JOIN people_meetings pm ON pm.meeting_id = mt.meeting_id "
    "WHERE pm.person_id = ?1 AND pm.role IN ('attendee', 'speaker')";
inline constexpr std::string_view SELECT_OPEN_COMMITMENTS_SQL =
    "SELECT c.text, c.status, c.due_date, c.created_at, c.commitment_type, m.title, m.date, "
    "p.name FROM commitments c JOIN meetings m ON c.meeting_id = m.id "
    "LEFT JOIN people p ON c.person_id = p.id WHERE c.status IN ('open', 'stale') "
    "ORDER BY m.date DESC, c.text ASC, p.name ASC, c.commitment_type ASC LIMIT ?1";
inline constexpr std::string_view SELECT_PERSON_OPEN_COMMITMENTS_SQL =
    "SELECT c.text, c.status, c.due_date, c.created_at, c.commitment_type, m.title, m.date, "
    "p.name FROM commitments c JOIN meetings m ON c.meeting_id = m.id "
    "LEFT JOIN people p ON c.person_id = p.id "
    "WHERE c.status IN ('open', 'stale') AND c.person_id = ?1 "
    "ORDER BY m.date DESC, c.text ASC, p.name ASC, c.commitment_type ASC LIMIT ?2";

inline constexpr size_t PROFILE_RECENT_MEETINGS = 5;
inline constexpr size_t PROFILE_OPEN_INTENTS = 10;
inline constexpr size_t PROFILE_RECENT_DECISIONS = 5;
inline constexpr size_t PROFILE_TOP_TOPICS = 5;

// The id of the one person the selector names, or nothing when it names nobody (a selector of
// only white space names nobody and runs no statement). Fails when two or more people match
// ("graph person selector is ambiguous"), when any row's aliases text is not a JSON array of
// strings ("graph person aliases could not be verified"), on a 10,001st people row, the deadline,
// the retained-byte budget and database errors.
GraphResult<std::optional<int64_t>> resolve_person_selector(GraphIndex& index,
                                                            std::string_view selector,
                                                            MonotonicInstant deadline);

// The person's name, newest meetings (5), open intents (10), newest decisions (5) and most
// frequent topics (5). A selector that names nobody answers its trimmed text as the name and
// four empty lists.
GraphResult<PersonProfileProjection> project_person_profile(GraphIndex& index,
                                                            std::string_view selector,
                                                            MonotonicInstant deadline);

// At most `limit` open commitments, newest meeting first, then text, person name (absent first)
// and type; of the selected person when a selector is given (nobody named: the empty list).
GraphResult<std::vector<CommitmentRow>> project_commitments(
    GraphIndex& index, const std::optional<std::string>& selector, uint64_t limit,
    MonotonicInstant deadline);

}  // namespace pellora::graph
