// The memory a thread's current piece of work holds, measured from its own allocations.
//
// The request processor's helpers prepare notes ahead of the thread that takes them in order, and
// what a prepared note holds is not known from its size: a short front matter may list tens of
// thousands of people. So the memory is counted as it is allocated: while a thread is metered,
// every operator new and delete on it adds or takes off the usable size of the block. Allocations
// on other threads, by C libraries through malloc, and blocks freed by another thread are not
// counted. A thread that is not metered pays one thread-local load per allocation.
//
// The counting is done by the allocator hook (allocator_hook.cc), which only the programs that run
// the rebuild on threads link: in any other program nothing is counted and stop_metering() gives 0.
#pragma once

#include <cstdint>

namespace pellora::graph {

class MemoryAllowance {
 public:
  virtual ~MemoryAllowance() = default;
  // Called on the metered thread when the bytes it holds since start_metering have grown past its
  // allowance: returns the new allowance (above `held`), waiting first if need be, or throws
  // std::bad_alloc to end the work. Allocations it makes itself are not counted.
  virtual int64_t grow(int64_t held) = 0;
};

// Starts counting on this thread against `allowance` bytes; `source` grows it.
void start_metering(MemoryAllowance& source, int64_t allowance);
// Stops counting on this thread and returns the bytes allocated and not freed since the start (less
// what it freed of older blocks; at least 0).
int64_t stop_metering();

// Counts, from construction to stop(), what this thread allocates and keeps, with no allowance
// (nothing waits): for work whose results another thread holds on to. The thread must not be
// metered already.
// For the allocator hook alone.
namespace held_memory_hook {
struct Meter {
  MemoryAllowance* source = nullptr;  // null: not metered
  int64_t held = 0;
  int64_t allowance = 0;
  bool growing = false;  // inside source->grow
};
// Trivially constructed, so that reaching it costs no initialisation check.
extern constinit thread_local Meter meter;
// Adds the block to the metered thread's count, growing its allowance when passed; frees the block
// and throws when the allowance cannot grow.
void count_allocation(void* block);
}  // namespace held_memory_hook

class HeldBytes final : MemoryAllowance {
 public:
  HeldBytes() { start_metering(*this, INT64_MAX); }
  ~HeldBytes() {
    if (!stopped_) stop_metering();
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  int64_t stop() {
    stopped_ = true;
    return stop_metering();
  }

 private:
  int64_t grow(int64_t) override { return INT64_MAX; }
  bool stopped_ = false;
};

}  // namespace pellora::graph
