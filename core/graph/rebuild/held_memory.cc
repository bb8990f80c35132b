/*
 * Keeps the thread-local meter and helper flag that the allocator hook reads, and does the
 * counting on each allocation. start_metering sets the source; operator new then calls
 * count_allocation, operator delete subtracts, and stop_metering clears the source. HelperThread
 * sets the flag for as long as it lives.
 */
#include "core/graph/rebuild/held_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace pellora::graph {
namespace held_memory_hook {

constinit thread_local Meter meter;
constinit thread_local bool helper_thread = false;

bool mapped_alone(const void* block) {
#if defined(PELLORA_SANITIZED)
  (void)block;
  return false;
#else
  constexpr size_t IS_MMAPPED = 2;
  return (static_cast<const size_t*>(block)[-1] & IS_MMAPPED) != 0;
#endif
}

void count_allocation(void* block) {
  meter.held += static_cast<int64_t>(malloc_usable_size(block));
  // While grow runs, allocations it makes still add to held but do not call grow again.
  if (meter.held <= meter.allowance || meter.growing) return;
  meter.growing = true;
  try {
    meter.allowance = meter.source->grow(meter.held);
  } catch (...) {
    meter.growing = false;
    meter.held -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
    throw;
  }
  meter.growing = false;
}

}  // namespace held_memory_hook

using held_memory_hook::meter;

void start_metering(MemoryAllowance& source, int64_t allowance) {
  meter.held = 0;
  meter.allowance = allowance;
  meter.growing = false;
  meter.source = &source;
}

int64_t stop_metering() {
  meter.source = nullptr;
  // Freeing blocks older than the start can make held negative; the result is then 0.
  return meter.held > 0 ? meter.held : 0;
}

HelperThread::HelperThread() { held_memory_hook::helper_thread = true; }
HelperThread::~HelperThread() { held_memory_hook::helper_thread = false; }

}  // namespace pellora::graph

