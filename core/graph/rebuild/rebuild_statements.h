// The statements of one index rebuild, prepared once after the index is cleared and reused for
// every note. They belong to the rebuild's connection and must be dropped before it closes.
#pragma once

#include "core/graph/index/graph_error.h"
#include "core/graph/index/index.h"
#include "core/graph/index/sqlite_db.h"

namespace pellora::graph {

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
