/*
 * Checks each ceiling inside a child process from run_in_child, because installing them cannot be
 * undone. The child writes what it saw to the descriptor it is given and returns a code, and the
 * parent checks the exit status or ending signal along with that text. Tests that need no real
 * address-space cap pass largest_baseline as the probe, so they still run in sanitizer builds; the
 * one test that measures the real cap is skipped there.
 */
#include "core/worker_service/process_ceilings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "core/worker_service/test_child.h"

namespace pellora::worker_service {
namespace {

using testing::run_in_child;
using testing::write_all;

#ifdef PELLORA_SANITIZED
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "sanitizer runtimes cannot live under an address-space cap"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// Baseline plus ADDRESS_SPACE_HEADROOM is then exactly the largest uint64_t, the unbounded limit,
// while kLargestBaseline + 1 makes that sum wrap, which install reports as an overflow.
constexpr uint64_t kLargestBaseline = std::numeric_limits<uint64_t>::max() - ADDRESS_SPACE_HEADROOM;

// A baseline this large makes the address-space cap unbounded, so the other ceilings can be tested
// where the cap cannot live (sanitizer builds).
TaskBasicInfo largest_baseline() { return {true, 10, kLargestBaseline}; }

TEST(ProcessCeilings, ChildProcessesAreRefusedButThreadsStart) {
  auto outcome = run_in_child([](int fd) {
    Status installed = install_process_ceilings(GRAPH_WORKER_PARAMS, &largest_baseline);
    if (!installed.ok()) {
      write_all(fd, installed.error());
      return 1;
    }
    std::string seen;
    // If fork were to succeed, the new child leaves at once through _exit, so it never runs the
    // rest of this lambda or writes to the descriptor.
    pid_t child = fork();
    if (child == 0) _exit(0);
    seen += child < 0 && errno == EAGAIN ? "fork refused;" : "fork started;";

    pid_t spawned = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    seen += posix_spawn(&spawned, "/bin/true", nullptr, nullptr, argv, environ) != 0 ? "spawn refused;"
                                                                                       : "spawn started;";
    // execv returns only when it is refused; had it worked, the child would have become /bin/true,
    // written nothing, and failed the output check.
    execv("/bin/true", argv);
    seen += "exec refused;";

    bool ran = false;
    // Threads must still start under the no-descendants ceiling, unlike fork, posix_spawn and exec
    // above.
    std::thread([&] { ran = true; }).join();
    seen += ran ? "thread ran" : "thread did not run";
    write_all(fd, seen);
    return 0;
  });
  EXPECT_TRUE(outcome.exited_with(0)) << outcome.output;
  EXPECT_EQ(outcome.output, "fork refused;spawn refused;exec refused;thread ran");
}

TEST(ProcessCeilings, AddressSpaceIsCappedAtBaselinePlusHeadroom) {
  SKIP_UNDER_SANITIZER();
  auto outcome = run_in_child([](int fd) {
    const TaskBasicInfo before = read_own_task_basic_info();
    // Measured before install, so it can be compared with the baseline that install measures for
    // itself.
    if (!before.succeeded || before.count != 10) return 1;
    if (!install_process_ceilings(SPEECH_WORKER_PARAMS).ok()) return 2;
    rlimit limit{};
    // Equal soft and hard limits mean the process cannot raise the cap afterwards.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != limit.rlim_max) return 3;
    // The cap is the size measured during install plus the headroom: close above what we measured.
    const uint64_t baseline = limit.rlim_cur - ADDRESS_SPACE_HEADROOM;
    // The process may grow between the two measurements, so the baseline recovered from the cap
    // must lie between the earlier size and 64 MiB above it.
    if (baseline < before.virtual_size || baseline - before.virtual_size > (uint64_t{64} << 20)) return 4;

    // Within the headroom memory is there; past it, an allocation fails.
    void* volatile within = std::malloc(uint64_t{256} << 20);
    if (within == nullptr) return 5;
    std::free(within);
    // Headroom plus 16 MiB cannot fit, since the baseline already occupies the rest of the cap;
    // volatile keeps the compiler from dropping these allocations.
    void* volatile past = std::malloc(ADDRESS_SPACE_HEADROOM + (uint64_t{16} << 20));
    write_all(fd, past == nullptr ? "refused" : "allocated");
    return 0;
  });
  EXPECT_TRUE(outcome.exited_with(0)) << outcome.wait_status;
  EXPECT_EQ(outcome.output, "refused");
}

void block_alarm() {
  sigset_t alarm_signal;
  sigemptyset(&alarm_signal);
  sigaddset(&alarm_signal, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm_signal, nullptr);
}

void ignore_and_block_alarm() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGALRM, &ignore, nullptr);
  block_alarm();
}

TEST(ProcessCeilings, WallClockEndsTheProcessWhateverWasDoneToTheAlarm) {
  // A copy of the graph worker's parameters with a one-second wall-clock ceiling, so each case
  // ends quickly.
  static constexpr WorkerServiceParams kOneSecond = [] {
    WorkerServiceParams params = GRAPH_WORKER_PARAMS;
    params.wall_clock_ceiling_secs = 1;
    return params;
  }();
  struct Case {
    const char* name;
    void (*before)();  // what the launcher left
    void (*after)();   // what code in the worker does
    int ending_signal;
  };
  const Case cases[] = {
      {"alarm untouched", [] {}, [] {}, SIGALRM},
      {"launcher ignored and blocked the alarm", &ignore_and_block_alarm, [] {}, SIGALRM},
      // The worker's own code can still block a signal (the sandbox cannot see a signal mask): the
      // kill timer behind the alarm ends it a second later.
      {"worker blocks the alarm", [] {}, &block_alarm, SIGKILL},
  };
  for (const Case& c : cases) {
    auto outcome = run_in_child([&](int) {
      c.before();
      // largest_baseline leaves the address space unbounded, so this test also runs in sanitizer
      // builds.
      if (!install_process_ceilings(kOneSecond, &largest_baseline).ok()) return 1;
      c.after();
      // Ten seconds of sleep outlasts the alarm and its kill timer; a return of 0 would mean no
      // ceiling ended the child, which killed_by then reports.
      for (int i = 0; i < 10; ++i) sleep(1);
      return 0;
    });
    EXPECT_TRUE(outcome.killed_by(c.ending_signal)) << c.name << ": " << outcome.wait_status;
  }
}

struct BaselineCase {
  const char* name;
  TaskBasicInfoProbe probe;
  const char* graph_result;
  const char* speech_result;
};

TEST(ProcessCeilings, BaselineMeasurementAndOverflowEdge) {
  // Each probe runs for both workers: expected error texts open with that worker's subject, and
  // the ok case reads the cap back to check it is unbounded.
  const BaselineCase cases[] = {
      {"largest baseline gives an unbounded cap", &largest_baseline, "ok", "ok"},
      {"one byte more overflows", [] { return TaskBasicInfo{true, 10, kLargestBaseline + 1}; },
       "graph worker address-space ceiling overflowed", "Apple Speech worker address-space ceiling overflowed"},
      {"count other than 10", [] { return TaskBasicInfo{true, 9, 4096}; },
       "graph worker could not measure its baseline address space",
       "Apple Speech worker could not measure its baseline address space"},
      {"call failed", [] { return TaskBasicInfo{false, 10, 4096}; },
       "graph worker could not measure its baseline address space",
       "Apple Speech worker could not measure its baseline address space"},
  };
  for (const BaselineCase& c : cases) {
    for (const WorkerServiceParams* params : {&GRAPH_WORKER_PARAMS, &SPEECH_WORKER_PARAMS}) {
      auto outcome = run_in_child([&](int fd) {
        Status installed = install_process_ceilings(*params, c.probe);
        if (!installed.ok()) {
          write_all(fd, installed.error());
          // A refusal is the expected result in most cases, so the child still exits 0 and its
          // text carries the outcome.
          return 0;
        }
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        write_all(fd, limit.rlim_cur == std::numeric_limits<uint64_t>::max() ? "ok" : "wrong cap");
        return 0;
      });
      EXPECT_TRUE(outcome.exited_with(0)) << c.name;
      EXPECT_EQ(outcome.output, params == &GRAPH_WORKER_PARAMS ? c.graph_result : c.speech_result) << c.name;
    }
  }
}

// Reading installs nothing, so this runs in the test process itself; statm counts pages, so the
// size in bytes is a whole number of pages.
TEST(ProcessCeilings, OwnVirtualSizeIsReadWithTheTenWordCount) {
  const TaskBasicInfo info = read_own_task_basic_info();
  EXPECT_TRUE(info.succeeded);
  EXPECT_EQ(info.count, 10u);
  EXPECT_GT(info.virtual_size, 0u);
  EXPECT_EQ(info.virtual_size % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
}

}  // namespace
}  // namespace pellora::worker_service
