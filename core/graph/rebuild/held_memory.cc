#include "core/graph/rebuild/held_memory.h"

#include "core/graph/rebuild/block_cache.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace pellora::graph {
namespace {

struct Meter {
  MemoryAllowance* source = nullptr;  // null: not metered
  int64_t held = 0;
  int64_t allowance = 0;
  bool growing = false;  // inside source->grow
};

// Trivially constructed, so that reaching it costs no initialisation check.
constinit thread_local Meter meter;
constinit thread_local bool helper_thread = false;

// Below the C library's smallest threshold for mapping a block on its own (128 KiB).
constexpr size_t SMALL_BLOCK_BYTES = size_t{1} << 16;

// Whether the C library mapped this block on its own: the flag its chunk header (the word before the
// block) keeps for it. Sanitizer runtimes bring allocators of their own, without such headers.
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

}  // namespace

void start_metering(MemoryAllowance& source, int64_t allowance) {
  meter.held = 0;
  meter.allowance = allowance;
  meter.growing = false;
  meter.source = &source;
}

int64_t stop_metering() {
  meter.source = nullptr;
  return meter.held > 0 ? meter.held : 0;
}

HelperThread::HelperThread() { helper_thread = true; }
HelperThread::~HelperThread() { helper_thread = false; }

}  // namespace pellora::graph

// The program's operator new and delete, so that a metered thread's allocations are counted. The
// other forms (arrays, nothrow, sized delete) below reach these two; the aligned forms are left to
// the library, which pairs them among themselves.
void* operator new(std::size_t size) {
  void* block = pellora::graph::take_cached_block(size);
  if (block == nullptr) {
    while ((block = std::malloc(size == 0 ? 1 : size)) == nullptr) {
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) throw std::bad_alloc();
      handler();
    }
    if (pellora::graph::helper_thread && size < pellora::graph::SMALL_BLOCK_BYTES &&
        pellora::graph::mapped_alone(block)) {
      std::free(block);
      throw std::bad_alloc();
    }
  }
  if (pellora::graph::meter.source != nullptr) pellora::graph::count_allocation(block);
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  const size_t usable = malloc_usable_size(block);
  if (pellora::graph::meter.source != nullptr) pellora::graph::meter.held -= static_cast<int64_t>(usable);
  if (!pellora::graph::keep_freed_block(block, usable)) std::free(block);
}

// Every other form the program may call, so that each block is freed by the form that matches how it
// was allocated (sanitizer runtimes bring their own and check that they pair).
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
