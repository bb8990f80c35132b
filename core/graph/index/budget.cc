#include "core/graph/index/budget.h"

#include <time.h>

#include <atomic>
#include <limits>

namespace pellora::graph {
namespace {

std::atomic<MonotonicClockFn>& clock_override() {
  static std::atomic<MonotonicClockFn> clock{nullptr};
  return clock;
}

GraphStatus check_total(uint64_t& total, uint64_t add, uint64_t limit, GraphError (*overflowed)(),
                        const char* exceeded) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(total, add, &sum)) return overflowed();
  total = sum;
  // The total stays stored even when it is over the limit; the request ends here anyway.
  if (sum > limit) return GraphError::io(exceeded);
  return {};
}

}  // namespace

MonotonicInstant monotonic_now() {
  MonotonicClockFn clock = clock_override().load(std::memory_order_acquire);
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

namespace {

// How far the coarse reading of the monotonic clock may lag the exact one: twice its tick, to be safe.
MonotonicInstant::duration coarse_clock_lag() {
  static const MonotonicInstant::duration lag = [] {
    timespec tick{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &tick) != 0) return MonotonicInstant::duration::max();
    return std::chrono::duration_cast<MonotonicInstant::duration>(2 * (std::chrono::seconds(tick.tv_sec) +
                                                                       std::chrono::nanoseconds(tick.tv_nsec)));
  }();
  return lag;
}

// True when the system's monotonic clock (steady_clock's) surely reads before `deadline`, judged from the
// reading the kernel keeps in memory at each tick: a few nanoseconds, where the exact reading takes tens
// to hundreds inside a virtual machine.
bool surely_before(MonotonicInstant deadline) {
  const MonotonicInstant::duration lag = coarse_clock_lag();
  timespec now{};
  if (lag == MonotonicInstant::duration::max() || clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return false;
  const MonotonicInstant coarse(std::chrono::duration_cast<MonotonicInstant::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  return coarse < deadline - lag;
}

}  // namespace

// Read before every charge of every note and every row a projection scans, hundreds of thousands of
// times a request, nearly always far from the deadline: the exact clock is read only when the coarse
// one says the deadline may be near, so the answer is the exact clock's.
bool deadline_passed(MonotonicInstant deadline) {
  MonotonicClockFn clock = clock_override().load(std::memory_order_acquire);
  if (clock != nullptr) return clock() >= deadline;
  if (deadline > MonotonicInstant::min() + coarse_clock_lag() && surely_before(deadline)) return false;
  return std::chrono::steady_clock::now() >= deadline;
}

MonotonicInstant deadline_from_now() {
  const MonotonicInstant now = monotonic_now();
  const auto span = std::chrono::duration_cast<MonotonicInstant::duration>(
      std::chrono::seconds(GRAPH_PROJECTION_DEADLINE_SECS));
  if (now > MonotonicInstant::max() - span) return MonotonicInstant::max();
  return now + span;
}

MonotonicClockFn replace_monotonic_clock(MonotonicClockFn clock) {
  return clock_override().exchange(clock, std::memory_order_acq_rel);
}

CorpusBudget new_corpus_budget() { return CorpusBudget{deadline_from_now()}; }

GraphStatus charge_projection_items(ProjectionCounters& counters, uint64_t count,
                                    MonotonicInstant deadline) {
  if (deadline_passed(deadline)) {
    return GraphError::io(IoErrorKind::kTimedOut, "graph projection deadline elapsed");
  }
  return check_total(counters.items, count, MAX_PROJECTION_ITEMS,
                     item_budget_overflowed,
                     "graph projection item budget exceeded");
}

GraphStatus charge_entity_string(ProjectionCounters& counters, uint64_t length,
                                 MonotonicInstant deadline) {
  if (deadline_passed(deadline)) return corpus_budget_exhausted();
  if (GraphStatus field = check_entity_field_len(length); !field.ok()) return field;
  return check_total(counters.entity_string_bytes, length, MAX_ENTITY_STRING_BYTES,
                     entity_string_budget_overflowed,
                     "graph entity-string budget exceeded");
}

GraphStatus charge_retained_bytes(RetainedByteCounter& counter, uint64_t length) {
  return check_total(counter, length, MAX_QUERY_RETAINED_BYTES,
                     retained_byte_budget_overflowed,
                     "graph query retained-byte budget exceeded");
}

GraphError corpus_budget_exhausted() {
  return GraphError::io("graph corpus resource budget or deadline exceeded");
}

GraphError entity_string_budget_overflowed() {
  return GraphError::io("graph entity-string budget overflowed");
}

GraphError item_budget_overflowed() {
  return GraphError::io("graph projection item budget overflowed");
}

GraphError retained_byte_budget_overflowed() {
  return GraphError::io("graph query retained-byte budget overflowed");
}

bool graph_progress_handler(MonotonicInstant deadline) { return deadline_passed(deadline); }

}  // namespace pellora::graph
