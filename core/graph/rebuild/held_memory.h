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

#include <cstddef>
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
// Set while the thread is a helper (HelperThread).
extern constinit thread_local bool helper_thread;
// Below the C library's smallest threshold for mapping a block on its own (128 KiB).
inline constexpr size_t SMALL_BLOCK_BYTES = size_t{1} << 16;
// Whether the C library mapped this block on its own: the flag its chunk header (the word before the
// block) keeps for it. Sanitizer runtimes bring allocators of their own, without such headers.
bool mapped_alone(const void* block);
}  // namespace held_memory_hook

// Counts, from construction to stop(), what this thread allocates and keeps, with no allowance
// (nothing waits): for work whose results another thread holds on to. The thread must not be
// metered already.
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

// Marks the calling thread, while the object lives, as one of a request's helper threads (a pool
// worker, the writer's, the manifest's). The allocator's arenas take address space in large steps;
// when the address space is nearly gone an arena can grow no more, and the C library then maps each
// small block on its own, a system call or two per allocation: threads that go on so run many times
// slower than one thread, whose arena still grows. On a helper such a block counts as an allocation
// failure (std::bad_alloc), so that the request goes to one thread at once. Like the counting, this is
// the allocator hook's work: elsewhere the mark changes nothing.
class HelperThread {
 public:
  HelperThread();
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
};

}  // namespace pellora::graph
