#include "core/graph/index/index.h"

#include <algorithm>

#include <string>
#include <utility>

#include "base/result.h"

namespace pellora::graph {
namespace {

GraphError invalid_limit(const GraphConnectionLimit& limit) {
  // Reported as a SQLite range error that names the limit.
  return GraphError::sqlite(SQLITE_RANGE, std::string(limit.name) + " is invalid");
}

std::string pragma_batch() {
  std::string batch;
  for (std::string_view pragma : GRAPH_CONNECTION_PRAGMAS) {
    batch.append(pragma);
    batch.push_back('\n');
  }
  return batch;
}

// Each limit is set and read back before the next: a build that caps a limit lower than we
// ask would otherwise run with a looser bound than the one the engine's budgets assume.
GraphStatus apply_limits(GraphIndex& index, const GraphPolicyProbe& probe) {
  for (const GraphConnectionLimit& limit : GRAPH_CONNECTION_LIMITS) {
    int answer = sqlite3_limit(index.handle(), limit.category, limit.value);
    // The probe sees the set call's answer (false) and, below, the read-back (true), and may
    // replace either.
    if (probe.limit) answer = probe.limit(limit, false, answer);
    if (answer < 0) return invalid_limit(limit);
    // A negative new value makes sqlite3_limit return the current value without changing it.
    int read_back = sqlite3_limit(index.handle(), limit.category, -1);
    if (probe.limit) read_back = probe.limit(limit, true, read_back);
    if (read_back < 0) return invalid_limit(limit);
    // A mismatch is a policy failure (Io), not a database failure.
    if (read_back != limit.value) {
      return GraphError::io("SQLite refused the bounded graph connection policy");
    }
  }
  return {};
}

GraphStatus verify_pragmas(GraphIndex& index, const GraphPolicyProbe& probe) {
  bool all_match = true;
  // Every value is read before judging, so a failing statement is reported as such even when
  // an earlier value already differs.
  for (const VerifiedPragma& pragma : GRAPH_VERIFIED_PRAGMAS) {
    GraphResult<int64_t> value = index.query_single_int64(pragma.statement);
    // A failing query ends the check at once with the query's own error.
    if (!value.ok()) return std::move(value).take_error();
    int64_t seen = *value;
    if (probe.pragma) seen = probe.pragma(pragma, seen);
    if (seen != pragma.required) all_match = false;
  }
  if (!all_match) return GraphError::io("SQLite refused the bounded memory-only graph policy");
  return {};
}

}  // namespace

GraphResult<GraphIndex> open_bounded_graph_connection() {
  // A probe with no hooks leaves every SQLite answer as it is.
  return open_bounded_graph_connection(GraphPolicyProbe{});
}

GraphResult<GraphIndex> open_bounded_graph_connection(const GraphPolicyProbe& probe) {
  GraphResult<GraphIndex> opened =
      SqliteConnection::open(GRAPH_DATABASE_NAME, GRAPH_OPEN_FLAGS, GRAPH_BUSY_TIMEOUT_MS);
  if (!opened.ok()) return opened;
  // On any failure below, `index` is dropped and its handle closed.
  GraphIndex index = std::move(opened).value();
  PELLORA_RETURN_IF_ERROR(index.execute_batch(pragma_batch()));
  PELLORA_RETURN_IF_ERROR(apply_limits(index, probe));
  PELLORA_RETURN_IF_ERROR(verify_pragmas(index, probe));
  PELLORA_RETURN_IF_ERROR(index.execute_batch(GRAPH_TABLES_SQL));
  PELLORA_RETURN_IF_ERROR(index.execute_batch(GRAPH_INDEXES_SQL));
  return index;
}

void install_graph_progress_handler(GraphIndex& index, MonotonicInstant deadline) {
  // Gives the connection the VM-step period and the deadline that graph_progress_handler checks.
  index.install_progress_deadline(PROGRESS_HANDLER_PERIOD, deadline);
}

GraphResult<uint64_t> count_shared_meetings(GraphIndex& index, std::string_view slug_a,
                                            std::string_view slug_b) {
  GraphResult<int64_t> count = index.query_single_int64(COUNT_SHARED_MEETINGS_SQL, slug_a, slug_b);
  if (!count.ok()) return std::move(count).take_error();
  // A negative count becomes a database error (code 0) instead of wrapping to a huge unsigned
  // value.
  if (*count < 0) return GraphError::database("shared meeting count is negative");
  return static_cast<uint64_t>(*count);
}

// Reads every person-meeting row in one pass; any step or column error returns that error and no
// counter.
GraphResult<SharedMeetingCounter> SharedMeetingCounter::read(GraphIndex& index) {
  GraphResult<SqliteStatement> stmt = index.prepare(SELECT_ATTENDED_MEETINGS_SQL);
  if (!stmt.ok()) return std::move(stmt).take_error();
  SharedMeetingCounter counter;
  for (;;) {
    GraphResult<bool> row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) break;
    GraphResult<std::string> slug = stmt->column_text(0);
    if (!slug.ok()) return std::move(slug).take_error();
    GraphResult<int64_t> meeting = stmt->column_int64(1);
    if (!meeting.ok()) return std::move(meeting).take_error();
    // The first row for a slug creates its list.
    counter.meetings_by_slug_[std::move(*slug)].push_back(*meeting);
  }
  // A person is listed once per meeting (the table's key), so sorting leaves no repeats.
  for (auto& [slug, meetings] : counter.meetings_by_slug_) std::sort(meetings.begin(), meetings.end());
  return counter;
}

uint64_t SharedMeetingCounter::count(std::string_view slug_a, std::string_view slug_b) const {
  const auto a = meetings_by_slug_.find(std::string(slug_a));
  const auto b = meetings_by_slug_.find(std::string(slug_b));
  // An unknown slug shares no meetings.
  if (a == meetings_by_slug_.end() || b == meetings_by_slug_.end()) return 0;
  // The same person shares every one of their own meetings.
  if (a == b) return a->second.size();
  uint64_t shared = 0;
  auto x = a->second.begin();
  auto y = b->second.begin();
  // Merge walk over two sorted lists, linear in their combined length: {1,3,5} and {3,4,5} share
  // 2.
  while (x != a->second.end() && y != b->second.end()) {
    if (*x < *y) {
      ++x;
    } else if (*y < *x) {
      ++y;
    } else {
      ++shared;
      ++x;
      ++y;
    }
  }
  return shared;
}

}  // namespace pellora::graph
