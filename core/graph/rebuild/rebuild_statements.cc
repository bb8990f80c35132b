/*
 * Prepares, in a fixed table, the eight insert statements one rebuild runs, against the index's
 * own connection. Each is compiled once and then reused for every note. The first statement that
 * fails to prepare ends the preparation with its error.
 */
#include "core/graph/rebuild/rebuild_statements.h"


namespace pellora::graph {

GraphResult<RebuildStatements> RebuildStatements::prepare(GraphIndex& index) {
  RebuildStatements s;
  struct Entry {
    SqliteStatement* statement;
    std::string_view sql;
  };
  // The table holds pointers into `s`'s members. It is walked before `s` is returned, so each
  // statement is moved out together with its owner.
  const Entry entries[] = {
      {&s.insert_meeting, INSERT_MEETING_SQL},
      {&s.insert_decision, INSERT_DECISION_SQL},
      {&s.insert_person, INSERT_PERSON_SQL},
      {&s.insert_person_meeting, INSERT_PERSON_MEETING_SQL},
      {&s.insert_commitment, INSERT_COMMITMENT_SQL},
      {&s.insert_topic, INSERT_TOPIC_SQL},
      {&s.insert_meeting_topic, INSERT_MEETING_TOPIC_SQL},
      {&s.insert_metadata, INSERT_GRAPH_METADATA_SQL},
  };
  for (const Entry& entry : entries) {
    GraphResult<SqliteStatement> prepared = index.prepare(entry.sql);
    if (!prepared.ok()) return std::move(prepared).take_error();
    *entry.statement = std::move(*prepared);
    // Every text the rebuild binds outlives the statement's run: the rows' batch holds it.
    entry.statement->borrow_texts();
  }
  return s;
}

}  // namespace pellora::graph
