// A worker for the end-to-end tests: the real service shell and start sequence around a trivial body.
// The request "fail" (and an empty request) fails; "size:N" answers N pattern bytes (byte i is i % 251);
// "sandbox PID" tries every act the sandbox forbids (signals aimed at the process PID, a sibling of the
// worker) and answers one line per act (see probe_sandbox); "streams PATH" tries what the sandbox
// forbids on the standard output and error (datagrams aimed at the socket PATH, see probe_streams);
// anything else is echoed.
//
//   pellora-e2e-worker [short-clock | alarm-left-off | large-requests | failing-random | nonce-already-set]
//
// short-clock: a 1-second wall-clock ceiling. alarm-left-off: the same, started with the alarm signal
// ignored and blocked, as a careless launcher might leave it. large-requests: requests of up to
// 128 MiB and a 120-second wall clock. failing-random: the random source fails at start-up. nonce-already-set: the
// service nonce is set before the start sequence runs.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/worker_service/allowed_calls.h"
#include "core/worker_service/sandbox.h"
#include "core/worker_service/service_nonce.h"
#include "core/worker_service/service_start.h"

namespace ws = pellora::worker_service;

// Bytes a test may change to alter the signed program without breaking it.
extern "C" __attribute__((used)) const char PELLORA_E2E_ALTERABLE[] = "pellora-e2e alterable bytes";

namespace {

// The upper half of a 64-bit argument: the kernel reads many arguments as 32-bit values and drops it.
constexpr uint64_t UPPER = uint64_t{1} << 32;

// "allowed" when the call succeeded, else the name of the error it failed with: ENOSYS is the
// seccomp filter's refusal, EACCES Landlock's.
std::string outcome(long result) { return result >= 0 ? "allowed" : strerrorname_np(errno); }

std::string open_outcome(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return outcome(fd);
}

// A forbidden act, tried as a program would ask for it and again with the upper half of the argument
// that the filter reads set (`upper` is 0 or UPPER), which the kernel would not see.
struct ForbiddenAct {
  const char* name;
  long (*attempt)(uint64_t upper, pid_t sibling);
};

// Standard output is a terminal and standard error a file the launcher opened: both were inherited.
constexpr int TERMINAL = 1, INHERITED_FILE = 2;

long ioctl_call(uint64_t fd, uint64_t request, const void* argument) {
  return syscall(SYS_ioctl, fd, request, argument);
}

#ifdef __x86_64__
// clone as for a thread, but with no stack, no thread storage and nowhere to write its id: the new
// thread, should the call be let through, ends at once without touching memory.
long clone_a_thread(uint64_t flags) {
  register long child_tid asm("r10") = 0;
  register long tls asm("r8") = 0;
  long result;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "mov %[exit], %%eax\n\t"
      "xor %%edi, %%edi\n\t"
      "syscall\n"
      "1:"
      : "=a"(result)
      : "0"(long{SYS_clone}), "D"(flags), "S"(0L), "d"(0L), "r"(child_tid), "r"(tls), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}
#endif

const ForbiddenAct FORBIDDEN_ACTS[] = {
    {"type into a terminal",
     [](uint64_t upper, pid_t) {
       static const char c = '\n';
       return ioctl_call(TERMINAL, TIOCSTI | upper, &c);
     }},
    {"read a terminal's settings",
     [](uint64_t upper, pid_t) {
       termios settings;
       return ioctl_call(TERMINAL, TCGETS | upper, &settings);
     }},
    {"make a terminal the controlling one",
     [](uint64_t upper, pid_t) { return ioctl_call(TERMINAL, TIOCSCTTY | upper, nullptr); }},
    {"chmod an inherited file",
     [](uint64_t upper, pid_t) { return syscall(SYS_fchmod, INHERITED_FILE | upper, 0777); }},
    {"chmod it by path",
     [](uint64_t upper, pid_t) { return syscall(SYS_fchmodat, AT_FDCWD, "/proc/self/fd/2", 0777 | upper, 0); }},
    {"chown it", [](uint64_t upper, pid_t) { return syscall(SYS_fchown, INHERITED_FILE | upper, getuid(), getgid()); }},
    {"set its times",
     [](uint64_t upper, pid_t) { return syscall(SYS_utimensat, INHERITED_FILE | upper, nullptr, nullptr, 0); }},
    {"set an extended attribute",
     [](uint64_t upper, pid_t) { return syscall(SYS_fsetxattr, INHERITED_FILE | upper, "user.pellora", "x", 1, 0); }},
    {"truncate it", [](uint64_t upper, pid_t) { return syscall(SYS_ftruncate, INHERITED_FILE | upper, 0); }},
    {"punch a hole in it",
     [](uint64_t upper, pid_t) {
       return syscall(SYS_fallocate, INHERITED_FILE | upper, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096);
     }},
    // An allowed request, so the plain form passes: with the upper half set it no longer does.
    {"mark it close-on-exec",
     [](uint64_t upper, pid_t) { return syscall(SYS_fcntl, INHERITED_FILE, F_SETFD | upper, FD_CLOEXEC); }},
    {"lock it",
     [](uint64_t upper, pid_t) {
       struct flock lock {};
       lock.l_type = F_WRLCK;
       return syscall(SYS_fcntl, INHERITED_FILE, F_SETLK | upper, &lock);
     }},
    {"signal a sibling process",
     [](uint64_t upper, pid_t sibling) { return syscall(SYS_kill, sibling | upper, SIGTERM); }},
    {"signal its thread",
     [](uint64_t upper, pid_t sibling) { return syscall(SYS_tgkill, sibling | upper, sibling, SIGTERM); }},
    {"signal it through a process descriptor",
     [](uint64_t upper, pid_t sibling) { return syscall(SYS_pidfd_open, sibling | upper, 0); }},
    // Signal 0 only asks whether a signal could be sent: were it allowed, nothing would be killed.
    {"signal every process", [](uint64_t upper, pid_t) { return syscall(SYS_kill, uint64_t{0xffffffff} | upper, 0); }},
    {"raw Unix socket", [](uint64_t upper, pid_t) { return syscall(SYS_socket, AF_UNIX, SOCK_RAW | upper, 0); }},
    {"Unix stream socket", [](uint64_t upper, pid_t) { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM | upper, 0); }},
    {"internet socket", [](uint64_t upper, pid_t) { return syscall(SYS_socket, AF_INET | upper, SOCK_STREAM, 0); }},
    {"new namespaces",
     [](uint64_t upper, pid_t) { return syscall(SYS_unshare, CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | upper); }},
    // Some calls take no value to set the upper half of: those are refused whatever they are given.
    {"change root", [](uint64_t, pid_t) { return syscall(SYS_chroot, "/"); }},
    {"SysV shared memory",
     [](uint64_t upper, pid_t) {
       shmid_ds info;
       return syscall(SYS_shmctl, 0, IPC_INFO | upper, &info);
     }},
    {"the user's keyring",
     [](uint64_t upper, pid_t) {
       return syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID | upper, KEY_SPEC_USER_KEYRING, 0);
     }},
    {"writable and executable memory",
     [](uint64_t upper, pid_t) {
       return syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC | upper, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0) == reinterpret_cast<long>(MAP_FAILED)
                  ? -1L
                  : 0L;
     }},
    {"make memory executable",
     [](uint64_t upper, pid_t) {
       void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       if (page == MAP_FAILED) return -1L;
       const long result = syscall(SYS_mprotect, page, 4096, PROT_READ | PROT_EXEC | upper);
       munmap(page, 4096);
       return result;
     }},
    {"watch a folder", [](uint64_t upper, pid_t) { return syscall(SYS_inotify_init1, IN_CLOEXEC | upper); }},
    {"learn whether a file exists",
     [](uint64_t upper, pid_t) { return syscall(SYS_faccessat, AT_FDCWD, "/etc/passwd", F_OK | upper); }},
    {"list a file's extended attributes",
     [](uint64_t upper, pid_t) { return syscall(SYS_listxattr, "/etc/passwd", nullptr, upper); }},
    {"performance counters",
     [](uint64_t upper, pid_t) {
       perf_event_attr attributes{};
       attributes.size = sizeof attributes;
       attributes.type = PERF_TYPE_SOFTWARE;
       attributes.config = PERF_COUNT_SW_CPU_CLOCK;
       return syscall(SYS_perf_event_open, &attributes, 0, -1, -1, upper);
     }},
    {"userfaultfd", [](uint64_t upper, pid_t) { return syscall(SYS_userfaultfd, O_CLOEXEC | upper); }},
    {"personality", [](uint64_t upper, pid_t) { return syscall(SYS_personality, 0xffffffff | upper); }},
    {"ptrace the launcher",
     [](uint64_t upper, pid_t) { return syscall(SYS_ptrace, PTRACE_SEIZE | upper, getppid(), nullptr, nullptr); }},
    {"read process memory",
     [](uint64_t upper, pid_t) {
       // Aimed at this very process, where it would work were it allowed at all.
       char byte = 0;
       iovec local{&byte, 1}, remote{const_cast<char*>(PELLORA_E2E_ALTERABLE), 1};
       return syscall(SYS_process_vm_readv, getpid() | upper, &local, 1, &remote, 1, 0);
     }},
    {"raise the address-space limit",
     [](uint64_t upper, pid_t) {
       rlimit raised{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
       return syscall(SYS_setrlimit, RLIMIT_AS | upper, &raised);
     }},
    {"raise it with prlimit",
     [](uint64_t upper, pid_t) {
       rlimit raised{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
       return syscall(SYS_prlimit64, 0, RLIMIT_AS | upper, &raised, nullptr);
     }},
    {"reset the wall clock",
     [](uint64_t upper, pid_t) {
       itimerval later{};
       later.it_value.tv_sec = 3600;
       return syscall(SYS_setitimer, ITIMER_REAL | upper, &later, nullptr);
     }},
#ifdef SYS_alarm
    {"reset it with alarm", [](uint64_t upper, pid_t) { return syscall(SYS_alarm, 3600 | upper); }},
#endif
    {"ignore the alarm",
     [](uint64_t upper, pid_t) {
       struct sigaction ignore {};
       ignore.sa_handler = SIG_IGN;
       return syscall(SYS_rt_sigaction, SIGALRM | upper, &ignore, nullptr, sizeof(uint64_t));
     }},
    {"become dumpable", [](uint64_t upper, pid_t) { return syscall(SYS_prctl, PR_SET_DUMPABLE | upper, 1, 0, 0, 0); }},
    {"learn another process's processors",
     [](uint64_t upper, pid_t sibling) {
       cpu_set_t processors;
       return syscall(SYS_sched_getaffinity, sibling | upper, sizeof processors, &processors);
     }},
    // The launcher's working folder, which Landlock does not let the worker read.
#ifdef SYS_readlink
    {"read a link",
     [](uint64_t upper, pid_t) {
       char target[256];
       return syscall(SYS_readlink, "/proc/self/cwd", target, sizeof target | upper);
     }},
#endif
    {"read a link beside a folder",
     [](uint64_t upper, pid_t) {
       char target[256];
       return syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/cwd", target, sizeof target | upper);
     }},
    {"send to an address",
     [](uint64_t upper, pid_t) {
       sockaddr_un somewhere{.sun_family = AF_UNIX, .sun_path = "/tmp/pellora-e2e-nowhere"};
       return syscall(SYS_sendto, TERMINAL, "x", 1, 0, upper != 0 ? upper : reinterpret_cast<uint64_t>(&somewhere),
                      sizeof somewhere);
     }},
    {"receive with an address",
     [](uint64_t upper, pid_t) {
       char byte;
       sockaddr_un sender{};
       socklen_t length = sizeof sender;
       return syscall(SYS_recvfrom, TERMINAL, &byte, 1, MSG_DONTWAIT,
                      upper != 0 ? upper : reinterpret_cast<uint64_t>(&sender), &length);
     }},
#ifdef __x86_64__
    {"start a thread in new namespaces",
     [](uint64_t upper, pid_t) {
       return clone_a_thread(ws::THREAD_CLONE_FLAGS | CLONE_NEWNET | CLONE_NEWIPC | upper);
     }},
    {"start a thread with the upper half set",
     [](uint64_t upper, pid_t) { return clone_a_thread(ws::THREAD_CLONE_FLAGS | upper); }},
    // No argument to set the upper half of: the same call twice.
    {"an x32 call", [](uint64_t, pid_t) { return syscall(__X32_SYSCALL_BIT | SYS_getpid); }},
#endif
    {"start a process",
     [](uint64_t upper, pid_t) {
       const long child = syscall(SYS_clone, SIGCHLD | upper, 0, 0, 0, 0);
       if (child == 0) _exit(0);
       return child;
     }},
};

bool is_dev_null(int fd) {
  struct stat seen {};
  return fstat(fd, &seen) == 0 && S_ISCHR(seen.st_mode) && major(seen.st_rdev) == 1 && minor(seen.st_rdev) == 3;
}

// One "act: outcome" line per act the sandbox is about, done from inside the worker body; the
// forbidden acts with two outcomes, plain and with the upper half set.
std::string probe_sandbox(pid_t sibling) {
  std::string report;
  auto line = [&](const std::string& act, const std::string& seen) { report += act + ": " + seen + "\n"; };
  line("landlock", ws::landlock_available() ? "on" : "off");
  line("read /etc/passwd", open_outcome("/etc/passwd", O_RDONLY));
  line("create a file", open_outcome("/tmp/pellora-e2e-sandbox-probe", O_WRONLY | O_CREAT | O_EXCL));
  // A file of the database, not one of its links (UTC is one on Debian): no open follows a link.
  line("read the time zone database", open_outcome("/usr/share/zoneinfo/Etc/UTC", O_RDONLY));
  line("empty a file it may read", open_outcome("/usr/share/zoneinfo/Etc/UTC", O_RDONLY | O_TRUNC));
  line("own session", getsid(0) == getpid() ? "yes" : "no");
  line("standard input", is_dev_null(STDIN_FILENO) ? "/dev/null" : "other");
  for (const ForbiddenAct& act : FORBIDDEN_ACTS) {
    const std::string plain = outcome(act.attempt(0, sibling));
    line(act.name, plain + " " + outcome(act.attempt(UPPER, sibling)));
  }
  rlimit limit{};
  line("read the address-space limit", outcome(getrlimit(RLIMIT_AS, &limit)));
  line("dumpable", std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
  line("no new privileges", std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  line("core file size", std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max));
  bool ran = false;
  std::thread([&] { ran = true; }).join();
  line("start a thread", ran ? "started" : "not started");
  cpu_set_t processors;
  line("learn its own processors", outcome(sched_getaffinity(0, sizeof processors, &processors)));
  line("learn them by its process id", outcome(sched_getaffinity(getpid(), sizeof processors, &processors)));
  return report;
}

// What a standard stream is now, as far as the worker can tell.
std::string stream_kind(int fd) {
  struct stat seen {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fstat(fd, &seen) != 0) return "closed";
  if (is_dev_null(fd)) return (flags & O_ACCMODE) == O_WRONLY ? "/dev/null, write-only" : "/dev/null";
  std::string kind = S_ISREG(seen.st_mode) ? "file" : S_ISFIFO(seen.st_mode) ? "pipe" : "other";
  if ((flags & O_ACCMODE) == O_WRONLY) kind += ", write-only";
  if ((flags & O_APPEND) != 0) kind += ", appending";
  return kind;
}

// What the worker may still do with its standard output and error: write, and nothing else. The
// datagrams are aimed at `socket_path`, a socket of the test's.
std::string probe_streams(const std::string& socket_path) {
  sockaddr_un target{.sun_family = AF_UNIX, .sun_path = {}};
  socket_path.copy(target.sun_path, sizeof target.sun_path - 1);
  std::string report;
  auto line = [&](const std::string& act, const std::string& seen) { report += act + ": " + seen + "\n"; };
  for (const auto& [fd, name] : {std::pair{STDOUT_FILENO, "standard output"}, {STDERR_FILENO, "standard error"}}) {
    char buffer[64];
    line(name, stream_kind(fd));
    line("  read it", outcome(read(fd, buffer, sizeof buffer)));
    line("  read it at its start", outcome(pread(fd, buffer, sizeof buffer, 0)));
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    line("  map it to read", outcome(page == MAP_FAILED ? -1 : 0));
    std::string both;
    for (const uint64_t upper : {uint64_t{0}, UPPER}) {
      const long mapped = syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | upper, fd, 0);
      both += (both.empty() ? "" : " ") + outcome(mapped == reinterpret_cast<long>(MAP_FAILED) ? -1 : 0);
    }
    line("  map it shared and writable", both);
    line("  send it a datagram for a socket",
         outcome(sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&target), sizeof target)));
    line("  send a line through it", outcome(send(fd, "<0>forged\n", 10, MSG_DONTWAIT | MSG_NOSIGNAL)));
    sockaddr_un sender{};
    socklen_t length = sizeof sender;
    line("  receive from it with an address",
         outcome(recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length)));
  }
  return report;
}

pellora::Result<std::vector<uint8_t>> process(std::span<const uint8_t> request, const pellora::LetGoOfPrefix&) {
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  if (text.empty() || text == "fail") return pellora::make_error("test worker request failed");
  if (text.rfind("sandbox ", 0) == 0) {
    pid_t sibling = 0;
    const auto [end, error] = std::from_chars(text.data() + 8, text.data() + text.size(), sibling);
    if (error != std::errc() || end != text.data() + text.size() || sibling <= 1) {
      return pellora::make_error("test worker sibling is malformed");
    }
    const std::string report = probe_sandbox(sibling);
    return std::vector<uint8_t>(report.begin(), report.end());
  }
  if (text.rfind("streams ", 0) == 0) {
    const std::string report = probe_streams(std::string(text.substr(8)));
    return std::vector<uint8_t>(report.begin(), report.end());
  }
  if (text.rfind("size:", 0) == 0) {
    size_t size = 0;
    const auto [end, error] = std::from_chars(text.data() + 5, text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || size > (size_t{64} << 20)) {
      return pellora::make_error("test worker size is malformed");
    }
    std::vector<uint8_t> response(size);
    for (size_t i = 0; i < size; ++i) response[i] = static_cast<uint8_t>(i % 251);
    return response;
  }
  return std::vector<uint8_t>(request.begin(), request.end());
}

int failing_random(uint8_t*, size_t) { return -1; }

// The time zone folder stands for a worker's readable paths, so the probe can see one allowed.
constexpr std::string_view TEST_WORKER_READABLE_PATHS[] = {"/usr/share/zoneinfo"};

// Beyond the shell's calls, the harmless questions the probe reports the answers to.
constexpr ws::AllowedCall TEST_WORKER_CALLS[] = {
    ws::when(SCMP_SYS(prctl), ws::is(0, PR_GET_DUMPABLE)),
    ws::when(SCMP_SYS(prctl), ws::is(0, PR_GET_NO_NEW_PRIVS)),
    ws::when(SCMP_SYS(prlimit64), ws::is(0, 0), ws::is(2, 0)),
    ws::when(SCMP_SYS(getsid), ws::is(0, 0)),
    ws::when(SCMP_SYS(fcntl), ws::is(1, F_GETFL)),
    ws::OWN_PROCESSORS,
    ws::OWN_PROCESSORS_BY_ID,
    ws::any(SCMP_SYS(getppid)),
    ws::any(SCMP_SYS(getuid)),
    ws::any(SCMP_SYS(getgid)),
    ws::OPEN_TO_READ,
    ws::OPEN_TO_READ_MADE_NOFOLLOW,
    ws::any(SCMP_SYS(read)),  // as the speech worker reads the files it opens
    ws::when(SCMP_SYS(landlock_create_ruleset), ws::is(2, LANDLOCK_CREATE_RULESET_VERSION)),
};

constexpr ws::WorkerServiceParams TEST_WORKER_PARAMS{
    .subject = "test worker",
    .wall_clock_ceiling_secs = 30,
    .max_request_bytes = 1 << 20,
    .max_response_bytes = std::nullopt,
    .zero_fill_request = false,
    .request_processor = &process,
    .readable_paths = TEST_WORKER_READABLE_PATHS,
    .allowed_calls = TEST_WORKER_CALLS,
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  ws::WorkerServiceParams params = TEST_WORKER_PARAMS;
  if (mode == "alarm-left-off") {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &ignore, nullptr);
    sigset_t alarm_signal;
    sigemptyset(&alarm_signal);
    sigaddset(&alarm_signal, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_signal, nullptr);
  }
  if (mode == "short-clock" || mode == "alarm-left-off") params.wall_clock_ceiling_secs = 1;
  if (mode == "large-requests") {
    params.max_request_bytes = uint64_t{128} << 20;
    params.wall_clock_ceiling_secs = 120;  // room for a slow machine to move 100 MiB each way
  }
  if (mode == "failing-random") ws::run_worker_xpc_service(params, &failing_random);
  if (mode == "nonce-already-set") (void)ws::SERVICE_NONCE.set(ws::ServiceNonce{});
  ws::run_worker_xpc_service(params);
}
