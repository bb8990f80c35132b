// The allocator hook: the program's operator new and delete, linked only into the programs that run
// the rebuild on threads (the graph worker and the runner) and into their tests and benchmarks.
// Through it a metered thread's allocations are counted (held_memory.h), and small blocks freed on
// one thread serve the allocations of another (block_cache.h). A program without it uses the C++
// library's own: nothing is counted there, and the pool is held by its counts alone.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "core/graph/rebuild/block_cache.h"
#include "core/graph/rebuild/held_memory.h"

using pellora::graph::held_memory_hook::count_allocation;
using pellora::graph::held_memory_hook::helper_thread;
using pellora::graph::held_memory_hook::mapped_alone;
using pellora::graph::held_memory_hook::meter;
using pellora::graph::held_memory_hook::SMALL_BLOCK_BYTES;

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
    // A helper whose arena can grow no more gets small blocks mapped one by one (see HelperThread).
    if (helper_thread && size < SMALL_BLOCK_BYTES && mapped_alone(block)) {
      std::free(block);
      throw std::bad_alloc();
    }
  }
  if (meter.source != nullptr) count_allocation(block);
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  const size_t usable = malloc_usable_size(block);
  if (meter.source != nullptr) meter.held -= static_cast<int64_t>(usable);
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
