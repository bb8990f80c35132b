// The order matters: the no-descendants ceiling goes first so that nothing after it can start a
// process, and the baseline is measured right before the address-space cap is derived from it.
#include "core/worker_service/process_ceilings.h"



#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <string>

namespace pellora::worker_service {
namespace {

// The 64-bit basic task record is ten 32-bit words long.
constexpr uint32_t TASK_BASIC_INFO_64_COUNT = 10;

// Threads are clones that share the thread group; every other way to a new process or a new program
// is refused. clone3 answers ENOSYS so that the C library falls back to clone, whose flags the filter
// can inspect (clone3 keeps them in memory, out of the filter's reach). A process-count limit cannot
// do this job on Linux: it counts every thread of the user and does not bind root. A call of another
// architecture's numbering (32-bit, x32) is refused like every call the sandbox does not know, rather
// than killing its thread as libseccomp would: a fork among them must not get through either.
bool install_no_descendants_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  bool ok = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) == 0;
#ifdef __NR_fork
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(fork), 0) == 0;
#endif
#ifdef __NR_vfork
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(vfork), 0) == 0;
#endif
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execve), 0) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(execveat), 0) == 0;
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

}  // namespace

TaskBasicInfo read_own_task_basic_info() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[128];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return {};
  // The first field is the virtual size in pages.
  uint64_t pages = 0;
  auto [end, error] = std::from_chars(buffer, buffer + n, pages);
  if (error != std::errc() || end == buffer || end == buffer + n || *end != ' ') return {};
  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return {};
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(pages, static_cast<uint64_t>(page_size), &bytes)) return {};
  return {.succeeded = true, .count = TASK_BASIC_INFO_64_COUNT, .virtual_size = bytes};
}

Status install_process_ceilings(const WorkerServiceParams& params) {
  return install_process_ceilings(params, &read_own_task_basic_info);
}

Status install_process_ceilings(const WorkerServiceParams& params, TaskBasicInfoProbe probe) {
  auto failure = [&](const char* words) { return make_error(std::string(params.subject) + " " + words); };

  if (!install_no_descendants_filter()) return failure("could not install its no-descendants ceiling");

  const TaskBasicInfo info = probe();
  if (!info.succeeded || info.count != TASK_BASIC_INFO_64_COUNT) {
    return failure("could not measure its baseline address space");
  }

  if (info.virtual_size > std::numeric_limits<uint64_t>::max() - ADDRESS_SPACE_HEADROOM) {
    return failure("address-space ceiling overflowed");
  }
  const uint64_t limit = info.virtual_size + ADDRESS_SPACE_HEADROOM;
  static_assert(sizeof(rlim_t) >= sizeof(uint64_t), "the address-space ceiling needs a 64-bit rlim_t");
  const rlimit address_space{.rlim_cur = static_cast<rlim_t>(limit), .rlim_max = static_cast<rlim_t>(limit)};
#ifndef PELLORA_NO_ADDRESS_SPACE_CEILING
  if (setrlimit(RLIMIT_AS, &address_space) != 0) return failure("could not install its address-space ceiling");
#else
  (void)address_space;  // the sanitizer build: its runtimes reserve terabytes of address space
#endif

  // One shot: no interval. No handler is installed, so the alarm's default action ends the process;
  // whoever started the process may have left the alarm ignored or blocked, so both are undone first.
  // Should code in the worker block the alarm again later (a signal mask is out of the sandbox's
  // reach), a kill timer one second behind it ends the process all the same.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t alarm_signal;
  sigemptyset(&alarm_signal);
  sigaddset(&alarm_signal, SIGALRM);
  itimerval alarm{};
  alarm.it_value.tv_sec = static_cast<time_t>(params.wall_clock_ceiling_secs);
  sigevent kill_event{};
  kill_event.sigev_notify = SIGEV_SIGNAL;
  kill_event.sigev_signo = SIGKILL;
  timer_t kill_timer{};
  itimerspec kill_time{};
  kill_time.it_value.tv_sec = static_cast<time_t>(params.wall_clock_ceiling_secs) + 1;
  if (sigaction(SIGALRM, &default_action, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &alarm_signal, nullptr) != 0 ||
      timer_create(CLOCK_MONOTONIC, &kill_event, &kill_timer) != 0 ||
      timer_settime(kill_timer, 0, &kill_time, nullptr) != 0 || setitimer(ITIMER_REAL, &alarm, nullptr) != 0) {
    return failure("could not install its wall-clock ceiling");
  }

  return Status::success();
}

}  // namespace pellora::worker_service
