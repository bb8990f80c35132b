// The system calls a worker may make once it serves, written as a table: the shell keeps one for what it
// does itself (sandbox.cc), and each worker's params carry one for what its request processor does
// beyond that. Everything in neither table is refused.
//
// An argument test reads all 64 bits of the argument. The kernel reads many arguments as 32-bit values
// and drops the upper half, so every test here also asks for that half to be zero: a value that only
// looks different to the filter cannot pass for an allowed one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>

#include <cstdint>

namespace pellora::worker_service {

inline constexpr uint64_t ARGUMENT_UPPER_HALF = 0xffff'ffff'0000'0000;

// (argument & mask) == value. A mask of 0 tests nothing. own_process: the value is the worker's own
// process id, known only when the filter goes on.
struct ArgumentTest {
  unsigned argument = 0;
  uint64_t mask = 0;
  uint64_t value = 0;
  bool own_process = false;
};

// One allowed use of a call (SCMP_SYS(name)): all of its tests hold. A call may appear more than once,
// each row another allowed use. A call made again by the sandbox is not let through as asked: the
// sandbox's own signal handler makes it in a safe form instead (sandbox.h).
struct AllowedCall {
  int call;
  ArgumentTest first = {};
  ArgumentTest second = {};
  bool made_again_by_sandbox = false;
};

// The argument is exactly `value` (given with its upper half zero).
constexpr ArgumentTest is(unsigned argument, uint64_t value) { return {argument, ~uint64_t{0}, value}; }
// The argument sets no bit outside `bits`.
constexpr ArgumentTest within(unsigned argument, uint64_t bits) { return {argument, ~bits, 0}; }
// The argument sets every bit of `bits`, and none of the upper half.
constexpr ArgumentTest having(unsigned argument, uint64_t bits) { return {argument, bits | ARGUMENT_UPPER_HALF, bits}; }
// The argument sets no bit outside `bits`, and every bit of `required` (which lies within `bits`).
constexpr ArgumentTest within_having(unsigned argument, uint64_t bits, uint64_t required) {
  return {argument, ~bits | required, required};
}
// The argument names the worker's own process.
constexpr ArgumentTest own_process(unsigned argument) { return {argument, ~uint64_t{0}, 0, true}; }

// Allowed whatever its arguments.
constexpr AllowedCall any(int call) { return {call}; }
// Allowed when its tests hold.
constexpr AllowedCall when(int call, ArgumentTest first, ArgumentTest second = {}) { return {call, first, second}; }

// Opening a file to read it, where Landlock lets the worker read at all: never to write, create,
// truncate or append, nor a bare path, and never through a link at the end of the path (O_NOFOLLOW).
// /proc/self/fd/N, /dev/stderr and their kin are such links to what the worker's own descriptors
// hold: followed, they would open its standard streams again for reading, and Landlock does not
// govern pipes and memfds (nor anything at all where the kernel lacks it).
inline constexpr uint64_t OPEN_TO_READ_FLAGS = O_CLOEXEC | O_NONBLOCK | O_DIRECTORY | O_NOCTTY | O_LARGEFILE;
inline constexpr AllowedCall OPEN_TO_READ =
    when(SCMP_SYS(openat), within_having(2, OPEN_TO_READ_FLAGS | O_NOFOLLOW, O_NOFOLLOW));
// The same open asked for without O_NOFOLLOW, as the C library's fopen and every library's open
// through it ask: the sandbox makes it again with O_NOFOLLOW, so no caller's open follows such a link.
inline constexpr AllowedCall OPEN_TO_READ_MADE_NOFOLLOW = {
    .call = SCMP_SYS(openat), .first = within(2, OPEN_TO_READ_FLAGS), .made_again_by_sandbox = true};

// The flags the C library's pthread_create gives clone, the same since threads came to Linux's C
// library, and what the sanitizer runtimes' threads get too (they start theirs through it).
inline constexpr uint64_t THREAD_CLONE_FLAGS = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                                               CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                               CLONE_CHILD_CLEARTID;

// The processors the worker may run on, asked of the calling thread (0, as the C library and the
// sanitizer runtimes ask) or of the worker's first thread (its process id). The ids of its other
// threads are not known when the filter goes on, and nothing asks by them; another process's set,
// which tells that the process exists and whose it is, is never to be had.
inline constexpr AllowedCall OWN_PROCESSORS = when(SCMP_SYS(sched_getaffinity), is(0, 0));
inline constexpr AllowedCall OWN_PROCESSORS_BY_ID = when(SCMP_SYS(sched_getaffinity), own_process(0));

}  // namespace pellora::worker_service
