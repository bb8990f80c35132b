// Every limit of the index rebuild's threads in one place, each with why it is what it is. Together
// they bound what threads add to one thread's memory: the stacks, the notes prepared ahead, the rows
// waiting for the writer and the blocks kept between threads. None of them changes an answer; the
// request's own budgets (core/graph/index/budget.h) do that, and are the same on any number of
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellora::graph {

// Threads one request runs on, the caller's included: past eight the ordered steps on the caller's
// thread are the bottleneck and more threads only add memory.
inline constexpr unsigned REBUILD_MAX_THREADS = 8;

// Stack of each thread the rebuild starts: the per-note work keeps its nesting bounded (the YAML
// reader stops at 128 levels), and eight default 8 MiB stacks would take a sizeable share of the
// worker's address-space headroom.
inline constexpr size_t REBUILD_THREAD_STACK_BYTES = size_t{1} << 20;

// The writer's own thread (and the one that frees what it wrote) start only beside this many helpers
// or more: with fewer, the preparation is the bottleneck and the caller writes the rows itself.
inline constexpr unsigned REBUILD_WRITER_FROM_HELPERS = 3;

// The most the notes prepared ahead of the ordered steps hold at once, measured from their own
// allocations: a short front matter may list tens of thousands of people, so a note's size says
// little. A note that would take more waits for its turn and then takes what it needs, as on one
// thread.
inline constexpr uint64_t REBUILD_AHEAD_MEMORY = uint64_t{8} << 20;

// Notes a helper may run ahead of the ordered steps: enough to ride out a slow note, few enough
// that the helpers wake once per half of their run rather than once per note.
inline constexpr size_t REBUILD_AHEAD_NOTES_PER_HELPER = 16;

// Notes a helper takes at once from what is published: one lock per run, not per note.
inline constexpr size_t REBUILD_AHEAD_PUBLISHED_RUN = 4;

// Memory a helper's note may take before it asks the pool for more, and the steps in which it grows:
// most notes' results fit the first, so the helpers rarely meet.
inline constexpr int64_t REBUILD_AHEAD_NOTE_ALLOWANCE = int64_t{1} << 20;

// The most the rows waiting for the writer's thread hold (with the prepared notes they point into),
// measured as they were allocated.
inline constexpr uint64_t REBUILD_WRITER_MEMORY = uint64_t{4} << 20;

// Notes' batches held by the writer's threads, at most: enough to ride out a slow note on either side,
// few enough that what they hold stays a small share of the request's memory. A caller that finds
// them full waits until half are gone.
inline constexpr size_t REBUILD_WRITER_MAX_BATCHES = 32;

// Written batches the freeing thread takes at once, so that the threads wake each other once per run
// rather than once per note.
inline constexpr size_t REBUILD_WRITER_RELEASE_RUN = 8;

// Small blocks freed on one thread and handed to others (block_cache.h): blocks of up to 1,016 usable
// bytes (the C library's chunks of up to 1,024; larger blocks are rare and each worth its lock), in
// runs of 64 (one lock per run), and at most 2 MiB of them waiting between threads. Each thread keeps
// under two runs per size, under 4 MiB. The threads share the allocator's two arenas (the worker
// shell holds malloc to them whatever the number of threads), so every block the C library's own
// per-thread cache cannot serve would otherwise take an arena's lock.
inline constexpr size_t BLOCK_CACHE_LARGEST_USABLE_BYTES = 1'016;
inline constexpr unsigned BLOCK_CACHE_RUN_BLOCKS = 64;
inline constexpr size_t BLOCK_CACHE_DEPOT_BYTES = size_t{2} << 20;

}  // namespace pellora::graph
