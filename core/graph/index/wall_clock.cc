/*
 * Holds one process-wide clock override in a function-local atomic. wall_now calls it when it is
 * set and otherwise reads the system clock, cast to nanoseconds.
 */
#include "core/graph/index/wall_clock.h"

namespace pellora::graph {
namespace {

std::atomic<WallClockFn>& clock_override() {
  static std::atomic<WallClockFn> clock{nullptr};
  return clock;
}

}  // namespace

WallInstant wall_now() {
  WallClockFn clock = clock_override().load(std::memory_order_acquire);
  if (clock != nullptr) return clock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

WallClockFn replace_wall_clock(WallClockFn clock) {
  // Returns the prior override so a caller can put it back.
  return clock_override().exchange(clock, std::memory_order_acq_rel);
}

}  // namespace pellora::graph
