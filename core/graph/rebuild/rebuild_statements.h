// The statements of one index rebuild, their texts, prepared once after the index is cleared and
// reused for every note. They belong to the rebuild's connection and must be dropped before it closes.
#pragma once

#include <string_view>

#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"
#include "core/graph/index/sqlite_db.h"

namespace pellora::graph {

// Every row id is the rebuild's own: meetings, people and topics are numbered 1, 2, 3, ... in the
// order they are first named, as SQLite would number them, and written with that number, so that
// no row needs its id looked up.
// ?6 the meeting's row id.
inline constexpr std::string_view INSERT_MEETING_SQL =
    "INSERT OR IGNORE INTO meetings (path, title, date, duration_secs, content_type, id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
inline constexpr std::string_view INSERT_DECISION_SQL =
    "INSERT INTO decisions (meeting_id, text, topic, authority) VALUES (?1, ?2, ?3, ?4)";
// One row per person, written once after the last note with what every note added up to: ?1 row id, ?2 slug, ?3 display name, ?4 aliases JSON, ?5 first seen, ?6 last seen,
// ?7 meetings attended or spoken in.
inline constexpr std::string_view INSERT_PERSON_SQL =
    "INSERT INTO people (id, slug, name, aliases, first_seen, last_seen, meeting_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
inline constexpr std::string_view INSERT_PERSON_MEETING_SQL =
    "INSERT OR IGNORE INTO people_meetings (person_id, meeting_id, role) VALUES (?1, ?2, ?3)";
inline constexpr std::string_view INSERT_GRAPH_METADATA_SQL =
    "INSERT INTO graph_metadata (key, value) VALUES (?1, ?2)";

inline constexpr std::string_view INSERT_COMMITMENT_SQL =
    "INSERT INTO commitments (meeting_id, person_id, text, status, due_date, created_at, commitment_type)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// ?1 the topic's row id, ?2 its name.
inline constexpr std::string_view INSERT_TOPIC_SQL = "INSERT OR IGNORE INTO topics (id, name) VALUES (?1, ?2)";
inline constexpr std::string_view INSERT_MEETING_TOPIC_SQL =
    "INSERT OR IGNORE INTO meeting_topics (meeting_id, topic_id) VALUES (?1, ?2)";

struct RebuildStatements {
  SqliteStatement insert_meeting;
  SqliteStatement insert_decision;
  SqliteStatement insert_person;
  SqliteStatement insert_person_meeting;
  SqliteStatement insert_commitment;
  SqliteStatement insert_topic;
  SqliteStatement insert_meeting_topic;
  SqliteStatement insert_metadata;

  static GraphResult<RebuildStatements> prepare(GraphIndex& index);
};

}  // namespace pellora::graph
