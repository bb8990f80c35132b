// Small blocks that operator delete frees, kept for the next operator new of the same size.
//
// The graph worker holds the C library's allocator to a few arenas, each reserving 64 MiB of its
// address-space headroom, so its threads share arenas, and every allocation or free that the C
// library's own per-thread cache cannot serve takes the arena's lock. Notes prepared on one thread
// and freed on another never go back to the thread's own cache, so with a pool beside the ordered
// steps most blocks took the lock, and the threads spent more time waiting for it than working.
// Here each thread keeps freed blocks of up to 1,016 usable bytes by size and hands them to other
// threads in runs of 64 through a shared depot: one lock per run, not per block.
//
// What is kept is bounded: under two runs per size per thread (4 MiB at most, a little in practice)
// and at most 2 MiB in the depot (rebuild_limits.h); beyond that blocks go back to the C library, as do a thread's own
// when it ends. Sanitizer builds keep nothing, so that the sanitizers see every block freed as it
// happens.
#pragma once

#include <cstddef>

namespace pellora::graph {

// A kept block of at least `size` usable bytes, or nullptr (then allocate one).
void* take_cached_block(size_t size) noexcept;

// Keeps a block allocated by malloc that holds `usable` bytes (malloc_usable_size); false when it is
// not kept (then free it).
bool keep_freed_block(void* block, size_t usable) noexcept;

}  // namespace pellora::graph
