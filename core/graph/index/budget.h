// Time and size budgets of one projection request.
//
// A request may carry thousands of large notes, so every stage of the engine charges fixed
// budgets: a deadline for the rebuild and another for the projection queries, running item and
// entity-text totals for the rebuild, a retained-text total per query scope and a length cap per
// text field. Each check fails with an Io GraphError whose text is final for the request; no
// stage retries or trims its work to fit.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/graph/index/graph_error.h"

namespace pellora::graph {

inline constexpr int64_t GRAPH_PROJECTION_DEADLINE_SECS = 120;
inline constexpr int PROGRESS_HANDLER_PERIOD = 1000;  // SQLite VM steps between deadline checks
inline constexpr uint64_t MAX_PROJECTION_LIMIT = 10000;
inline constexpr uint64_t MAX_PROJECTION_ITEMS = 1000000;
inline constexpr uint64_t MAX_ENTITY_STRING_BYTES = 16777216;
inline constexpr uint64_t MAX_ENTITY_FIELD_BYTES = 4096;
inline constexpr uint64_t MAX_QUERY_RETAINED_BYTES = 16777216;
inline constexpr uint64_t MAX_SCAN_ROWS = 10000;
inline constexpr uint64_t MAX_TOPIC_ASSOCIATION_ROWS = 100000;

// An instant of the monotonic uptime clock, nanosecond resolution.
using MonotonicInstant = std::chrono::steady_clock::time_point;

// The monotonic clock every deadline check reads (the system's, unless a test replaced it).
MonotonicInstant monotonic_now();

// A deadline has passed when the clock reads it or later.
bool deadline_passed(MonotonicInstant deadline);

// The clock's current value plus GRAPH_PROJECTION_DEADLINE_SECS, saturating at the largest
// instant. Used for the rebuild's deadline and, after the rebuild, for the projection's.
MonotonicInstant deadline_from_now();

// Test seam: replaces the clock read by monotonic_now and returns the previous one; nullptr
// restores the system clock. See core/graph/manual_clock.h.
using MonotonicClockFn = MonotonicInstant (*)();
MonotonicClockFn replace_monotonic_clock(MonotonicClockFn clock);

// The request's rebuild deadline.
struct CorpusBudget {
  MonotonicInstant deadline;
};

// The rebuild's running totals; zero at the start of every request.
struct ProjectionCounters {
  uint64_t items = 0;
  uint64_t entity_string_bytes = 0;
};

// Text bytes kept by one query scope; each scope starts it at zero.
using RetainedByteCounter = uint64_t;

CorpusBudget new_corpus_budget();

// Checks the deadline first (kind timed-out, "graph projection deadline elapsed"), then adds
// `count`; an overflowing addition leaves the counter unchanged. A total above
// MAX_PROJECTION_ITEMS fails after it is stored.
GraphStatus charge_projection_items(ProjectionCounters& counters, uint64_t count,
                                    MonotonicInstant deadline);

// Charges one entity text of `length` bytes: deadline, then the field cap, then the running
// total (unchanged on overflow; stored, then compared with MAX_ENTITY_STRING_BYTES).
GraphStatus charge_entity_string(ProjectionCounters& counters, uint64_t length,
                                 MonotonicInstant deadline);

// A single text of more than MAX_ENTITY_FIELD_BYTES bytes fails; exactly that many passes. Inline, so that
// the request checks the application's tools share with the engine (request_checks.h) need no code of the
// index's library.
inline GraphStatus check_entity_field_len(uint64_t length) {
  if (length > MAX_ENTITY_FIELD_BYTES) return GraphError::io("graph entity field budget exceeded");
  return {};
}

// Adds `length` to a query scope's counter (unchanged on overflow; stored, then compared with
// MAX_QUERY_RETAINED_BYTES).
GraphStatus charge_retained_bytes(RetainedByteCounter& counter, uint64_t length);

// "graph corpus resource budget or deadline exceeded"
GraphError corpus_budget_exhausted();
// "graph entity-string budget overflowed"
GraphError entity_string_budget_overflowed();
// "graph projection item budget overflowed"
GraphError item_budget_overflowed();
// "graph query retained-byte budget overflowed"
GraphError retained_byte_budget_overflowed();

// The SQLite progress callback's decision: true (interrupt the running statement) once the
// deadline has passed. install_graph_progress_handler (core/graph/index.h) wires it to a
// connection.
bool graph_progress_handler(MonotonicInstant deadline);

}  // namespace pellora::graph
