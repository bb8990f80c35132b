#include "core/worker_service/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/worker_service/test_child.h"
#include "core/worker_service/test_params.h"

namespace pellora::worker_service {
namespace {

using testing::run_in_child;
using testing::write_all;

constexpr uint64_t UPPER = uint64_t{1} << 32;

// One of each kind of argument test, on calls that do no harm either way; write reports to the test.
constexpr AllowedCall PROBED_CALLS[] = {
    any(SCMP_SYS(write)),
    when(SCMP_SYS(getpriority), is(0, PRIO_PGRP), is(1, 0)),
    when(SCMP_SYS(getpriority), having(0, PRIO_USER)),
    when(SCMP_SYS(kill), own_process(0)),
};

// The sandbox closes every descriptor but the standard streams and the listening socket a service
// manager passed: the child's report pipe is passed as that socket, descriptor 3.
int as_listening_socket(int fd) {
  if (dup2(fd, 3) != 3) return -1;
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  return 3;
}

// "allowed", or the error the call failed with.
std::string outcome(long result) { return result >= 0 ? "allowed" : strerrorname_np(errno); }

TEST(Sandbox, ArgumentTestsReadAll64BitsAndEveryOtherCallIsRefused) {
  auto outcome_of_child = run_in_child([](int report) {
    const int fd = as_listening_socket(report);
    WorkerServiceParams params = testing::GRAPH_LIKE_PARAMS;
    params.allowed_calls = PROBED_CALLS;
    const Status installed = install_sandbox(params);
    if (!installed.ok()) {
      write_all(fd, installed.error());
      return 1;
    }
    const pid_t self = getpid();
    std::string seen;
    auto line = [&](const char* what, long result) { seen += std::string(what) + ": " + outcome(result) + "\n"; };
    line("is, equal", syscall(SYS_getpriority, PRIO_PGRP, 0));
    line("is, other argument differs", syscall(SYS_getpriority, PRIO_PGRP, 1));
    line("is, upper half set", syscall(SYS_getpriority, PRIO_PGRP | UPPER, 0));
    line("having, bits set", syscall(SYS_getpriority, PRIO_USER, 0));
    line("having, bits missing", syscall(SYS_getpriority, PRIO_PROCESS, 0));
    line("having, upper half set", syscall(SYS_getpriority, PRIO_USER | UPPER, 0));
    line("own process", syscall(SYS_kill, self, 0));
    line("another process", syscall(SYS_kill, getppid(), 0));
    line("own process, upper half set", syscall(SYS_kill, self | UPPER, 0));
    line("readable memory",
         reinterpret_cast<long>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) == -1
             ? -1
             : 0);
    line("executable memory",
         reinterpret_cast<long>(mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) == -1
             ? -1
             : 0);
    line("shared memory to read",
         reinterpret_cast<long>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) == -1 ? -1 : 0);
    struct stat looked {};
    line("look at a descriptor", fstat(fd, &looked));
    line("look at a path", stat("/proc/1", &looked));
    line("look at a path as beside a descriptor", fstatat(AT_FDCWD, "/proc/1", &looked, AT_EMPTY_PATH));
    line("a call in no table", syscall(SYS_getpgid, 0));
    write_all(fd, seen);
    return 0;
  });
  ASSERT_TRUE(outcome_of_child.exited_with(0)) << outcome_of_child.output;
  EXPECT_EQ(outcome_of_child.output,
            "is, equal: allowed\n"
            "is, other argument differs: ENOSYS\n"
            "is, upper half set: ENOSYS\n"
            "having, bits set: allowed\n"
            "having, bits missing: ENOSYS\n"
            "having, upper half set: ENOSYS\n"
            "own process: allowed\n"
            "another process: ENOSYS\n"
            "own process, upper half set: ENOSYS\n"
            "readable memory: allowed\n"
            "executable memory: ENOSYS\n"
            "shared memory to read: ENOSYS\n"
            "look at a descriptor: allowed\n"
            "look at a path: ENOSYS\n"
            "look at a path as beside a descriptor: ENOSYS\n"
            "a call in no table: ENOSYS\n");
}

// What a standard stream is once the sandbox is on: /dev/null or something else, and how it is open.
std::string stream_seen(int fd) {
  struct stat seen {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fstat(fd, &seen) != 0) return "closed";
  const bool null = S_ISCHR(seen.st_mode) && major(seen.st_rdev) == 1 && minor(seen.st_rdev) == 3;
  return std::string(null ? "/dev/null" : "other") + ((flags & O_ACCMODE) == O_WRONLY ? ", write-only" : "");
}

// A stream the launcher opened for reading only was never one to write to, and a closed one would be
// taken by the next descriptor opened (a connection, say) and get the log lines: both are /dev/null.
TEST(Sandbox, AStandardStreamOpenForReadingOnlyOrClosedBecomesDevNull) {
  auto outcome_of_child = run_in_child([](int report) {
    const int fd = as_listening_socket(report);
    char path[] = "/tmp/pellora-sandbox-stream-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return 2;
    unlink(path);
    const int read_only = open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY);
    if (read_only < 0 || dup2(read_only, STDOUT_FILENO) != STDOUT_FILENO) return 2;
    close(STDERR_FILENO);
    constexpr AllowedCall STREAM_CALLS[] = {any(SCMP_SYS(write)), when(SCMP_SYS(fcntl), is(1, F_GETFL))};
    WorkerServiceParams params = testing::GRAPH_LIKE_PARAMS;
    params.allowed_calls = STREAM_CALLS;
    const Status installed = install_sandbox(params);
    if (!installed.ok()) {
      write_all(fd, installed.error());
      return 1;
    }
    write_all(fd, "output: " + stream_seen(STDOUT_FILENO) + "\nerror: " + stream_seen(STDERR_FILENO) + "\n");
    return 0;
  });
  ASSERT_TRUE(outcome_of_child.exited_with(0)) << outcome_of_child.output;
  EXPECT_EQ(outcome_of_child.output, "output: /dev/null, write-only\nerror: /dev/null, write-only\n");
}

}  // namespace
}  // namespace pellora::worker_service
