// Failing the C library's allocations, as SQLite's own test harness does: the N-th call of malloc,
// calloc, realloc or an aligned allocation, on any thread, returns NULL with errno ENOMEM, whoever
// calls it (our code, libstdc++'s operator new, libyaml, OpenSSL, SQLite, the C library's own
// strdup or fopen). Linked into a test program it replaces those functions for the whole process and
// hands every call it lets pass to the allocator that comes next (the C library's, or a sanitizer's).
// Unarmed, a call costs one relaxed load.
//
// The same code, built as a library to preload (LD_PRELOAD), arms itself from its environment in the
// program PELLORA_FAIL_ALLOCATION_IN names (by its short name): PELLORA_FAIL_ALLOCATION = "N" fails
// the N-th allocation, "N+K" that one and the K-1 after it. There it counts only allocations made off
// the process's first thread, so that a service's start-up (on its first thread) is never counted
// and N counts from its first connection; with PELLORA_FAIL_ALLOCATION_FROM_START set (to anything)
// it counts every thread's from the program's own start (its static objects, then main), which is
// how a program's start-up is failed. "1+N" with a large N is memory that stays exhausted.
#pragma once

#include <cstdint>

namespace pellora::testing {

// From now on, count the allocations (from 1) and fail the `nth` and the `run` - 1 after it.
void fail_allocations(uint64_t nth, uint64_t run = 1);
// Count without failing any.
void count_allocations();
// Stop counting and failing.
void stop_failing_allocations();
// The allocations counted since the last fail_allocations() or count_allocations().
uint64_t allocations_counted();

}  // namespace pellora::testing
