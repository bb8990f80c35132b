#include "core/graph/rebuild/block_cache.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/graph/rebuild/rebuild_limits.h"

namespace pellora::graph {

#if defined(PELLORA_SANITIZED)

void* take_cached_block(size_t) noexcept { return nullptr; }
bool keep_freed_block(void*, size_t) noexcept { return false; }

#else

namespace {

// The C library's chunks are multiples of 16 bytes; a chunk of 16c bytes in use holds 16c - 8
// usable bytes, and a request of n bytes takes the smallest chunk of at least n + 8 (and 32 at
// least). A size class is a chunk size: every block of class c holds exactly 16c - 8 bytes.
constexpr size_t CHUNK_STEP = 16;
constexpr size_t CHUNK_OVERHEAD = 8;
constexpr size_t SMALLEST_CLASS = 2;
constexpr size_t LARGEST_CLASS = (BLOCK_CACHE_LARGEST_USABLE_BYTES + CHUNK_OVERHEAD) / CHUNK_STEP;
constexpr unsigned RUN_BLOCKS = BLOCK_CACHE_RUN_BLOCKS;
constexpr size_t DEPOT_MAX_BYTES = BLOCK_CACHE_DEPOT_BYTES;

size_t class_of_request(size_t size) {
  const size_t chunk_class = (size + CHUNK_OVERHEAD + CHUNK_STEP - 1) / CHUNK_STEP;
  return chunk_class < SMALLEST_CLASS ? SMALLEST_CLASS : chunk_class;
}

size_t usable_bytes_of(size_t chunk_class) { return chunk_class * CHUNK_STEP - CHUNK_OVERHEAD; }

// A kept block: the next block of its list, and in the first block of a run in the depot, the next
// run. Every block holds at least 24 bytes.
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* next_run;
};

struct Depot {
  std::mutex mutex;
  FreeBlock* runs = nullptr;  // each a list of RUN_BLOCKS blocks
  size_t bytes = 0;
};
constinit Depot depots[LARGEST_CLASS + 1];

// The depot's bytes over every class, read without a lock to decide whether a run is worth offering.
constinit std::atomic<size_t> depot_bytes{0};

// A child forked while another thread held a depot's lock would find it held for ever, as the C
// library's own arenas would be but for the same care: fork waits until no depot is in use.
void lock_depots() {
  for (Depot& depot : depots) depot.mutex.lock();
}
void unlock_depots() {
  for (Depot& depot : depots) depot.mutex.unlock();
}
[[maybe_unused]] const int fork_handlers = pthread_atfork(&lock_depots, &unlock_depots, &unlock_depots);

void free_list(FreeBlock* block) {
  while (block != nullptr) {
    FreeBlock* next = block->next;
    std::free(block);
    block = next;
  }
}

// Takes `run` (RUN_BLOCKS blocks of `chunk_class`) into the depot, or frees it when the depot is full.
void offer_run(size_t chunk_class, FreeBlock* run) {
  const size_t bytes = RUN_BLOCKS * usable_bytes_of(chunk_class);
  if (depot_bytes.load(std::memory_order_relaxed) + bytes <= DEPOT_MAX_BYTES) {
    Depot& depot = depots[chunk_class];
    std::lock_guard<std::mutex> lock(depot.mutex);
    run->next_run = depot.runs;
    depot.runs = run;
    depot.bytes += bytes;
    depot_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  free_list(run);
}

FreeBlock* take_run(size_t chunk_class) {
  Depot& depot = depots[chunk_class];
  std::lock_guard<std::mutex> lock(depot.mutex);
  FreeBlock* run = depot.runs;
  if (run == nullptr) return nullptr;
  depot.runs = run->next_run;
  const size_t bytes = RUN_BLOCKS * usable_bytes_of(chunk_class);
  depot.bytes -= bytes;
  depot_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  return run;
}

// One thread's kept blocks. Trivially constructed, so that reaching it costs no initialisation
// check; the blocks go back when the thread ends (own_thread_cache).
struct ThreadCache {
  FreeBlock* blocks[LARGEST_CLASS + 1];
  unsigned counts[LARGEST_CLASS + 1];
  bool owned;  // the owner below is registered to return the blocks
  bool ended;  // the thread is ending: nothing more is kept
};
constinit thread_local ThreadCache cache{};

void return_thread_blocks() {
  cache.ended = true;
  for (size_t c = SMALLEST_CLASS; c <= LARGEST_CLASS; ++c) {
    free_list(cache.blocks[c]);
    cache.blocks[c] = nullptr;
    cache.counts[c] = 0;
  }
}

void return_blocks_at_thread_end(void*) { return_thread_blocks(); }

// Makes the thread give its blocks back when it ends; false when that cannot be arranged, and then
// the thread keeps none. Not a thread_local with a destructor: the C library allocates to register
// one and ends the process when it cannot. One of the first thread keys needs no memory at all.
bool own_thread_cache() {
  static pthread_key_t key;
  static const bool have_key = pthread_key_create(&key, &return_blocks_at_thread_end) == 0;
  if (!have_key || pthread_setspecific(key, &cache) != 0) {
    cache.ended = true;
    return false;
  }
  cache.owned = true;
  return true;
}

}  // namespace

void* take_cached_block(size_t size) noexcept {
  // Checked before the class is worked out, whose sum would wrap for sizes near SIZE_MAX.
  if (size > usable_bytes_of(LARGEST_CLASS)) return nullptr;
  const size_t chunk_class = class_of_request(size);
  FreeBlock*& list = cache.blocks[chunk_class];
  if (list == nullptr) {
    if (depot_bytes.load(std::memory_order_relaxed) == 0 || cache.ended) return nullptr;
    if (!cache.owned && !own_thread_cache()) return nullptr;
    list = take_run(chunk_class);
    if (list == nullptr) return nullptr;
    cache.counts[chunk_class] = RUN_BLOCKS;
  }
  FreeBlock* block = list;
  list = block->next;
  --cache.counts[chunk_class];
  return block;
}

bool keep_freed_block(void* block, size_t usable) noexcept {
  if ((usable + CHUNK_OVERHEAD) % CHUNK_STEP != 0 || cache.ended) return false;
  const size_t chunk_class = (usable + CHUNK_OVERHEAD) / CHUNK_STEP;
  if (chunk_class < SMALLEST_CLASS || chunk_class > LARGEST_CLASS) return false;
  if (!cache.owned && !own_thread_cache()) return false;
  auto* kept = static_cast<FreeBlock*>(block);
  kept->next = cache.blocks[chunk_class];
  cache.blocks[chunk_class] = kept;
  if (++cache.counts[chunk_class] < 2 * RUN_BLOCKS) return true;
  // Two runs kept: the older half goes to the depot for threads that allocate.
  FreeBlock* run_end = kept;
  for (unsigned i = 1; i < RUN_BLOCKS; ++i) run_end = run_end->next;
  FreeBlock* run = run_end->next;
  run_end->next = nullptr;
  cache.counts[chunk_class] = RUN_BLOCKS;
  // `run` holds the other RUN_BLOCKS blocks; its last block ends the list already.
  offer_run(chunk_class, run);
  return true;
}

#endif

}  // namespace pellora::graph
