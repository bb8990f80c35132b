/*
 * Replaces the C library's allocation functions for the whole process and hands each call it lets
 * pass to the next definition, found through dlsym(RTLD_NEXT). While that lookup is still under
 * way, requests are served from a static bootstrap buffer that is never freed. Every entry point
 * except free first asks fails_now whether this call is one to fail. That decision rests on shared
 * atomics: a count of allocations seen while armed, and a half-open window [from, until) of counts
 * to fail. The pellora::testing functions set these through arm, and in preload builds so does a
 * constructor that reads the environment.
 */
#include "tests/failing_allocation/failing_allocation.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);

// Each allocation taken while armed adds one to g_count, so the first one counted is number 1; a
// call fails when g_fail_from <= n < g_fail_until.
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_from{0};
std::atomic<uint64_t> g_fail_until{0};

#ifdef PELLORA_FAILING_ALLOCATION_PRELOAD
// In preload builds this thread's allocations are left out of the count, so that N counts from the
// service's first connection.
pthread_t g_first_thread;
bool g_first_thread_known = false;
#endif

MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;
FreeFn real_free = nullptr;
MemalignFn real_memalign = nullptr;
MemalignFn real_aligned_alloc = nullptr;
PosixMemalignFn real_posix_memalign = nullptr;

// dlsym may itself allocate (calloc, for its error state) before the real functions are known; those
// few blocks come from here and are never given back.
alignas(std::max_align_t) char g_bootstrap[4096];
// This bump offset only ever grows, because bootstrap blocks are never reused.
size_t g_bootstrap_used = 0;
// dlsym may call calloc, which re-enters resolve. This flag makes that inner call return at once,
// and since real_calloc is still null the request falls back to the bootstrap buffer.
bool g_resolving = false;

bool from_bootstrap(const void* p) {
  return p >= static_cast<const void*>(g_bootstrap) && p < static_cast<const void*>(g_bootstrap + sizeof g_bootstrap);
}

void* bootstrap_alloc(size_t size) {
  // Rounds each size up to the maximal alignment: where that alignment is 16, a request of 20
  // bytes takes 32.
  const size_t rounded = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // Once the 4096 bytes are used up, the allocation fails with nullptr.
  if (rounded > sizeof g_bootstrap - g_bootstrap_used) return nullptr;
  void* p = g_bootstrap + g_bootstrap_used;
  g_bootstrap_used += rounded;
  return p;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The first calls come while the process is still single-threaded (the C++ runtime's start-up).
void resolve() {
  // real_free is looked up last, so once it is set every other pointer is set too.
  if (real_free != nullptr || g_resolving) return;
  g_resolving = true;
  real_malloc = next<MallocFn>("malloc");
  real_calloc = next<CallocFn>("calloc");
  real_realloc = next<ReallocFn>("realloc");
  real_memalign = next<MemalignFn>("memalign");
  real_aligned_alloc = next<MemalignFn>("aligned_alloc");
  real_posix_memalign = next<PosixMemalignFn>("posix_memalign");
  real_free = next<FreeFn>("free");
  g_resolving = false;
}

#ifdef PELLORA_SANITIZED
// A sanitizer's runtime allocates as each thread starts (the thread's own attributes) and cannot
// survive a failure there: in those builds a thread's first few allocations are never failed.
constexpr unsigned SPARED_PER_THREAD = 4;
thread_local unsigned t_allocations = 0;
#endif

// Whether this allocation is the one (or one of the run) to fail.
bool fails_now() {
  // When unarmed, this single relaxed load is the whole cost of a call.
  if (!g_armed.load(std::memory_order_relaxed)) return false;
#ifdef PELLORA_SANITIZED
  if (t_allocations < SPARED_PER_THREAD) {
    ++t_allocations;
    return false;
  }
#endif
#ifdef PELLORA_FAILING_ALLOCATION_PRELOAD
  if (g_first_thread_known && pthread_equal(pthread_self(), g_first_thread)) return false;
#endif
  // Gives this call its 1-based number. For example, arm(5, 7) fails the 5th and 6th allocations
  // and lets every other one pass.
  const uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n < g_fail_from.load(std::memory_order_relaxed) || n >= g_fail_until.load(std::memory_order_relaxed)) {
    return false;
  }
  // Sets errno to ENOMEM on the failing path, as a real allocator failure would.
  errno = ENOMEM;
  return true;
}

void arm(uint64_t from, uint64_t until) {
  // Disarms before resetting the count and the window, and re-arms only after both are stored. A
  // concurrent allocation then never counts against a mix of old and new settings.
  g_armed.store(false, std::memory_order_seq_cst);
  g_count.store(0, std::memory_order_relaxed);
  g_fail_from.store(from, std::memory_order_relaxed);
  g_fail_until.store(until, std::memory_order_relaxed);
  g_armed.store(true, std::memory_order_seq_cst);
}

#ifdef PELLORA_FAILING_ALLOCATION_PRELOAD
uint64_t parse_count(const char*& text) {
  uint64_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint64_t>(*text++ - '0');
  return value;
}

// Arms only in the program named by PELLORA_FAIL_ALLOCATION_IN. For example, the setting "12+3"
// gives nth 12 and run 3, which becomes arm(12, 15). A zero or missing N, or a zero run, leaves
// the process unarmed.
__attribute__((constructor)) void arm_from_environment() {
  const char* program = getenv("PELLORA_FAIL_ALLOCATION_IN");
  const char* setting = getenv("PELLORA_FAIL_ALLOCATION");
  if (program == nullptr || setting == nullptr || strcmp(program, program_invocation_short_name) != 0) return;
  g_first_thread = pthread_self();
  g_first_thread_known = getenv("PELLORA_FAIL_ALLOCATION_FROM_START") == nullptr;
  const uint64_t nth = parse_count(setting);
  uint64_t run = 1;
  if (*setting == '+') run = parse_count(++setting);
  if (nth > 0 && run > 0) arm(nth, nth + run);
}
#endif

}  // namespace

namespace pellora::testing {

void fail_allocations(uint64_t nth, uint64_t run) { arm(nth, nth + run); }
// The window starts at UINT64_MAX, so calls are counted and in practice none fails.
void count_allocations() { arm(UINT64_MAX, UINT64_MAX); }
void stop_failing_allocations() { g_armed.store(false, std::memory_order_seq_cst); }
uint64_t allocations_counted() { return g_count.load(std::memory_order_relaxed); }

}  // namespace pellora::testing

extern "C" {

void* malloc(size_t size) {
  resolve();
  // real_malloc is null only while resolve is still running.
  if (real_malloc == nullptr) return bootstrap_alloc(size);
  if (fails_now()) return nullptr;
  return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
  resolve();
  if (real_calloc == nullptr) {
    // Only dlsym's own needs come here; bootstrap memory starts zeroed and is never reused.
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    return bootstrap_alloc(total);
  }
  if (fails_now()) return nullptr;
  return real_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  resolve();
  // The size of a bootstrap block is not recorded, so the copy runs to the end of the buffer,
  // capped at the new size.
  if (from_bootstrap(block)) {
    void* moved = malloc(size);
    const size_t held = static_cast<size_t>(g_bootstrap + sizeof g_bootstrap - static_cast<char*>(block));
    if (moved != nullptr) memcpy(moved, block, size < held ? size : held);
    return moved;
  }
  // A realloc to size 0 is never failed.
  if (size != 0 && fails_now()) return nullptr;
  return real_realloc(block, size);
}

void free(void* block) {
  // Bootstrap blocks and nullptr return before any lookup, so free works even before resolve has
  // run.
  if (block == nullptr || from_bootstrap(block)) return;
  resolve();
  real_free(block);
}

void* memalign(size_t alignment, size_t size) {
  resolve();
  if (fails_now()) return nullptr;
  return real_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  resolve();
  if (fails_now()) return nullptr;
  return real_aligned_alloc(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  resolve();
  // posix_memalign reports failure by its return value rather than by a null pointer.
  if (fails_now()) return ENOMEM;
  return real_posix_memalign(out, alignment, size);
}

}  // extern "C"
