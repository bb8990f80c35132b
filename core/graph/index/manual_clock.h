// A hand-driven monotonic clock for tests of deadline paths: while one is alive, every deadline
// check of the engine reads its value instead of the system clock. One at a time per process.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>

#include "core/graph/index/budget.h"

namespace pellora::graph {

class ManualMonotonicClock {
 public:
  // Starts at an arbitrary fixed instant far from both ends of the clock's range.
  ManualMonotonicClock() {
    [[maybe_unused]] bool was_active = active().exchange(true);
    assert(!was_active);
    now_ns().store(int64_t{1} << 40);
    previous_ = replace_monotonic_clock(&read);
  }
  ~ManualMonotonicClock() {
    replace_monotonic_clock(previous_);
    active().store(false);
  }
  ManualMonotonicClock(const ManualMonotonicClock&) = delete;
  ManualMonotonicClock& operator=(const ManualMonotonicClock&) = delete;

  MonotonicInstant now() const { return read(); }
  void set(MonotonicInstant instant) {
    now_ns().store(std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count());
  }
  void advance(std::chrono::nanoseconds by) { now_ns().fetch_add(by.count()); }

 private:
  static std::atomic<int64_t>& now_ns() {
    static std::atomic<int64_t> value{0};
    return value;
  }
  static std::atomic<bool>& active() {
    static std::atomic<bool> value{false};
    return value;
  }
  static MonotonicInstant read() {
    return MonotonicInstant(std::chrono::duration_cast<MonotonicInstant::duration>(
        std::chrono::nanoseconds(now_ns().load())));
  }

  MonotonicClockFn previous_ = nullptr;
};

}  // namespace pellora::graph
