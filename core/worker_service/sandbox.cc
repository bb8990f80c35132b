#include "core/worker_service/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/codesign/code_signing.h"

namespace pellora::worker_service {
namespace {

// ---- Landlock ------------------------------------------------------------------------------------
// Rights of Landlock versions newer than the system's headers may know, with the kernel's own values
// (its user-space interface, which never changes once released). Named apart from the headers' macros,
// which newer headers define.
namespace landlock_abi {
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;  // version 3
constexpr uint64_t NET_BIND_TCP = 1ULL << 0;  // version 4
constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;
constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15;               // version 5
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;  // version 6
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;
}  // namespace landlock_abi
// The newest version whose rights the worker asks for. Version 7 adds only switches for the audit
// log, whose defaults (refusals are logged) suit a worker.
constexpr int LANDLOCK_NEWEST_USED = 6;

// The ruleset as version 6 reads it; older versions read a prefix of it.
struct LandlockRuleset {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// The file rights of the first version: with all of them handled, whatever no rule allows is refused.
constexpr uint64_t LANDLOCK_FIRST_VERSION_RIGHTS =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

int landlock_version() {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// Everything a kernel of this version lets the ruleset refuse, and the size of the ruleset it reads.
LandlockRuleset landlock_ruleset(int version, size_t* size) {
  LandlockRuleset ruleset{};
  ruleset.handled_access_fs = LANDLOCK_FIRST_VERSION_RIGHTS | (version >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0) |
                              (version >= 3 ? landlock_abi::FS_TRUNCATE : 0) |
                              (version >= 5 ? landlock_abi::FS_IOCTL_DEV : 0);
  // No rule allows a port: the worker binds and connects no TCP socket.
  if (version >= 4) ruleset.handled_access_net = landlock_abi::NET_BIND_TCP | landlock_abi::NET_CONNECT_TCP;
  // Signals and abstract Unix sockets reach only processes inside the worker's own domain: itself.
  if (version >= 6) ruleset.scoped = landlock_abi::SCOPE_ABSTRACT_UNIX_SOCKET | landlock_abi::SCOPE_SIGNAL;
  *size = version >= 6 ? sizeof ruleset : version >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  return ruleset;
}

// Whoever runs a worker should know what it is not confined by: the one line a worker writes.
void say_what_is_missing(std::string_view subject, int version) {
  if (version >= LANDLOCK_NEWEST_USED) return;
  if (version < 1) {
    std::fprintf(stderr, "%.*s: this kernel has no Landlock, so its file access is not confined\n",
                 static_cast<int>(subject.size()), subject.data());
  } else {
    std::fprintf(stderr, "%.*s: this kernel's Landlock is version %d, so what versions up to %d add is not confined\n",
                 static_cast<int>(subject.size()), subject.data(), version, LANDLOCK_NEWEST_USED);
  }
}

bool restrict_files(const WorkerServiceParams& params) {
  const int version = landlock_version();
  say_what_is_missing(params.subject, version);
  if (version < 1) return true;
  size_t size = 0;
  const LandlockRuleset ruleset = landlock_ruleset(version, &size);
  const int ruleset_fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, size, 0));
  if (ruleset_fd < 0) return false;
  bool ok = true;
  for (std::string_view path : params.readable_paths) {
    const std::string text(path);
    const int fd = open(text.c_str(), O_PATH | O_CLOEXEC);
    // A path that is not there gives nothing to read; the worker reports its absence as it would anyway.
    if (fd < 0) continue;
    struct stat st;
    landlock_path_beneath_attr rule{};
    rule.parent_fd = fd;
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) rule.allowed_access |= LANDLOCK_ACCESS_FS_READ_DIR;
    ok = ok && syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
  }
  ok = ok && syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
  close(ruleset_fd);
  return ok;
}

// ---- The terminal --------------------------------------------------------------------------------
// A session of its own has no controlling terminal, so no terminal the launcher ran in can be reached
// through /dev/tty or take the worker's requests as its own. A launcher that made the worker a group
// leader leaves setsid nothing to do; the worker then lets go of the terminal itself. Standard input
// is /dev/null: the worker reads nothing from it, and a terminal there would be one to type into; a
// terminal as standard output or error is kept for writing only.
bool leave_the_terminal() {
  if (setsid() < 0 && getsid(0) != getpid()) {
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) {
      const bool detached = ioctl(terminal, TIOCNOTTY) == 0;
      close(terminal);
      if (!detached) return false;
    } else if (errno != ENXIO) {
      return false;
    }
  }
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) return false;
  const bool moved = nothing == STDIN_FILENO || dup2(nothing, STDIN_FILENO) == STDIN_FILENO;
  if (nothing != STDIN_FILENO) close(nothing);
  if (!moved) return false;
  // A terminal inherited as standard output or error was opened for reading too: what the user types
  // there could be read through it. The worker keeps writing to it, write-only (or to /dev/null
  // should the terminal not open again).
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (!isatty(fd)) continue;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int write_only = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (write_only < 0) write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (write_only < 0) return false;
    const bool replaced = dup2(write_only, fd) == fd;
    close(write_only);
    if (!replaced) return false;
  }
  return true;
}

// ---- The allow-list ------------------------------------------------------------------------------
// What the shell itself does once it serves, found by tracing the workers through their tests: its
// threads and their memory, the clocks, the connections' sockets and the peer checks on the programs
// it kept open. A call of one architecture only (poll, ppoll) is left out where the other runs.
constexpr AllowedCall SHELL_CALLS[] = {
    // Memory. No page becomes executable once the worker serves: its code is all loaded by then.
    any(SCMP_SYS(brk)),
    when(SCMP_SYS(mmap), within(2, PROT_READ | PROT_WRITE)),
    when(SCMP_SYS(mprotect), within(2, PROT_READ | PROT_WRITE)),
    any(SCMP_SYS(mremap)),
    any(SCMP_SYS(munmap)),
    // What the allocator hands back. Other advice can reach pages shared with other processes.
    when(SCMP_SYS(madvise), is(2, MADV_DONTNEED)),

    // Threads: clones that share the thread group (clone3 hides its flags from the filter, so it
    // answers ENOSYS and the C library uses clone), their waits, and their ends. A signal goes only
    // to a thread of the worker itself (raise and abort use tgkill).
    when(SCMP_SYS(clone), having(0, CLONE_THREAD)),
    any(SCMP_SYS(set_robust_list)),
    any(SCMP_SYS(rseq)),
    any(SCMP_SYS(futex)),
    any(SCMP_SYS(sched_yield)),
    any(SCMP_SYS(gettid)),
    any(SCMP_SYS(rt_sigprocmask)),
    any(SCMP_SYS(rt_sigreturn)),
    when(SCMP_SYS(tgkill), own_process(0)),
    any(SCMP_SYS(exit)),
    any(SCMP_SYS(exit_group)),

    // Clocks: the system's and the worker's own CPU time. A negative clock names another process's.
    when(SCMP_SYS(clock_gettime), within(0, 0xf)),
    when(SCMP_SYS(clock_getres), within(0, 0xf)),
    when(SCMP_SYS(clock_nanosleep), within(0, 0xf)),
    any(SCMP_SYS(nanosleep)),
    any(SCMP_SYS(gettimeofday)),

    // The connections: accepted from the inherited listening socket (no socket is ever made), their
    // packets with the sender's credentials, and the options the transport sets and reads.
    any(SCMP_SYS(accept4)),
    any(SCMP_SYS(recvfrom)),
    any(SCMP_SYS(recvmsg)),
    any(SCMP_SYS(sendto)),
    any(SCMP_SYS(shutdown)),
    when(SCMP_SYS(setsockopt), is(1, SOL_SOCKET), is(2, SO_PASSCRED)),
    when(SCMP_SYS(setsockopt), is(1, SOL_SOCKET), is(2, SO_SNDBUF)),
    when(SCMP_SYS(getsockopt), is(1, SOL_SOCKET), is(2, SO_TYPE)),
    when(SCMP_SYS(getsockopt), is(1, SOL_SOCKET), is(2, SO_PEERCRED)),
    when(SCMP_SYS(getsockopt), is(1, SOL_SOCKET), is(2, platform::codesign::PEER_PROCESS_DESCRIPTOR_OPTION)),
    any(SCMP_SYS(poll)),
    any(SCMP_SYS(ppoll)),

    // Descriptors: the peer checks copy and read the programs kept open. No lock, lease, owner or
    // change notice is ever set on a file.
    any(SCMP_SYS(close)),
    when(SCMP_SYS(fcntl), is(1, F_DUPFD_CLOEXEC)),
    when(SCMP_SYS(fcntl), is(1, F_SETFD)),
    any(SCMP_SYS(pread64)),
    // fstat: the C library asks with an empty path beside the descriptor, and the filter cannot read
    // the path, so a stat of any path passes here too (Landlock does not cover it either).
    when(SCMP_SYS(newfstatat), having(3, AT_EMPTY_PATH)),
    any(SCMP_SYS(fstat)),  // the descriptor-only form, which some C libraries and ThreadSanitizer use

    // The service nonce and the peer checks.
    any(SCMP_SYS(getrandom)),
    any(SCMP_SYS(getpid)),
    any(SCMP_SYS(geteuid)),

#ifdef PELLORA_SANITIZED
    // The sanitizer runtimes: reports on standard error, the pipe they probe memory through, an
    // alternate signal stack and the bookkeeping of each new thread, and advice on their shadow memory.
    any(SCMP_SYS(write)),
    when(SCMP_SYS(pipe2), is(1, 0)),
    any(SCMP_SYS(sigaltstack)),
    any(SCMP_SYS(sched_getaffinity)),
    any(SCMP_SYS(madvise)),
#endif
};

bool add_rules(scmp_filter_ctx filter, std::span<const AllowedCall> calls, pid_t self) {
  for (const AllowedCall& allowed : calls) {
    if (allowed.call < 0) continue;  // a call this architecture does not have (libseccomp's number for it)
    std::vector<scmp_arg_cmp> tests;
    for (const ArgumentTest& test : {allowed.first, allowed.second}) {
      if (test.mask == 0) continue;
      const uint64_t value = test.own_process ? static_cast<uint64_t>(self) : test.value;
      tests.push_back(SCMP_CMP(test.argument, SCMP_CMP_MASKED_EQ, test.mask, value));
    }
    if (seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, allowed.call, static_cast<unsigned>(tests.size()),
                               tests.data()) != 0) {
      return false;
    }
  }
  return true;
}

// A call outside both tables answers ENOSYS, as on a kernel that lacks it: the C library then falls back
// to an older call where it has one (clone3 to clone, the one way to a thread the filter can read),
// where EPERM would be a failure it passes on. One answer for every refusal: libseccomp gives a filter
// one default.
bool install_allow_list(std::span<const AllowedCall> worker_calls) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (filter == nullptr) return false;
  const pid_t self = getpid();
  const bool ok =
      add_rules(filter, SHELL_CALLS, self) && add_rules(filter, worker_calls, self) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

}  // namespace

bool landlock_available() { return landlock_version() >= 1; }

Status install_sandbox(const WorkerServiceParams& params) {
  const Status failed = make_error(std::string(params.subject) + " could not install its sandbox");
  if (!leave_the_terminal()) return failed;
  // Opened now, while files can still be opened: the worker checks its own program at every
  // connection, and its launcher's, the peer it is there for (when it may look at it at all).
  const pid_t self = 0, launcher = getppid();
  if (platform::codesign::keep_programs_open({&self, 1}) != platform::codesign::STATUS_OK) return failed;
  (void)platform::codesign::keep_programs_open({&launcher, 1});

  const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 ||
      setrlimit(RLIMIT_CORE, &no_core) != 0) {
    return failed;
  }
  if (!restrict_files(params)) return failed;
  if (!install_allow_list(params.allowed_calls)) return failed;
  return Status::success();
}

}  // namespace pellora::worker_service
