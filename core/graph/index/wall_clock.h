// The wall clock the graph engine reads for "now": the rebuild's start instant (due dates of
// commitments) and the projections' ages of people. Tests replace it so that dates relative to
// today give fixed answers.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>

namespace pellora::graph {

// UTC, nanoseconds since the Unix epoch.
using WallInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system's real-time clock, unless a test replaced it.
WallInstant wall_now();

// Test seam: replaces the clock read by wall_now and returns the previous one; nullptr restores
// the system clock.
using WallClockFn = WallInstant (*)();
WallClockFn replace_wall_clock(WallClockFn clock);

// A fixed wall clock for tests: while one is alive, wall_now returns its value. One at a time per
// process.
class ManualWallClock {
 public:
  explicit ManualWallClock(WallInstant start) {
    [[maybe_unused]] bool was_active = active().exchange(true);
    assert(!was_active);
    set(start);
    previous_ = replace_wall_clock(&read);
  }
  ~ManualWallClock() {
    replace_wall_clock(previous_);
    active().store(false);
  }
  ManualWallClock(const ManualWallClock&) = delete;
  ManualWallClock& operator=(const ManualWallClock&) = delete;

  void set(WallInstant instant) { now_ns().store(instant.time_since_epoch().count()); }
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
  static WallInstant read() { return WallInstant(std::chrono::nanoseconds(now_ns().load())); }

  WallClockFn previous_ = nullptr;
};

}  // namespace pellora::graph
