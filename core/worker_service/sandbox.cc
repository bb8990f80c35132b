#include "core/worker_service/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdint.h>
#include <ucontext.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codesign/code_signing.h"
#include "platform/xpc/socket_transport.h"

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

// ---- What the launcher handed over --------------------------------------------------------------
// The worker keeps its standard streams (settled below) and the one listening socket it serves, and
// closes every other descriptor its launcher left open, whatever it was: a launcher's file opened
// read-write, a socket, a second listening socket. Several listening sockets are no service start
// (passed_listening_socket): all of them go, and the service runtime ends the worker with status 78.
bool close_what_the_launcher_left() {
  const std::optional<int> listening = platform::xpc::passed_listening_socket();
  const unsigned first = listening ? static_cast<unsigned>(*listening) + 1 : 3;
  if (close_range(first, ~0U, 0) == 0) return true;
  // A kernel older than close_range (or a container that refuses it): the descriptors the process
  // holds, as /proc lists them, whatever the limit on open files says now.
  if (DIR* held = opendir("/proc/self/fd"); held != nullptr) {
    std::vector<int> open_ones;
    bool listed = true;
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(held);
      if (entry == nullptr) {
        listed = errno == 0;
        break;
      }
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (*end == '\0' && end != entry->d_name && fd >= static_cast<long>(first) && fd != dirfd(held)) {
        open_ones.push_back(static_cast<int>(fd));
      }
    }
    closedir(held);
    for (int fd : open_ones) close(fd);
    if (listed) return true;
  }
  // No /proc either: one by one, up to the most a process may hold.
  rlimit open_files{};
  if (getrlimit(RLIMIT_NOFILE, &open_files) != 0) return false;
  const rlim_t end = open_files.rlim_max == RLIM_INFINITY ? open_files.rlim_cur : open_files.rlim_max;
  for (rlim_t fd = first; fd < end && fd <= static_cast<rlim_t>(INT32_MAX); ++fd) close(static_cast<int>(fd));
  return true;
}

// ---- The terminal and the standard streams -------------------------------------------------------
// A session of its own has no controlling terminal, so no terminal the launcher ran in can be reached
// through /dev/tty or take the worker's requests as its own. A launcher that made the worker a group
// leader leaves setsid nothing to do; the worker then lets go of the terminal itself.
bool leave_the_terminal() {
  if (setsid() >= 0 || getsid(0) == getpid()) return true;
  const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return errno == ENXIO;
  const bool detached = ioctl(terminal, TIOCNOTTY) == 0;
  close(terminal);
  return detached;
}

// Puts `replacement` (opened close-on-exec) in the place of `fd`, and lets it go.
bool put_in_place(int replacement, int fd) {
  if (replacement < 0) return false;
  if (replacement == fd) return fcntl(fd, F_SETFD, 0) == 0;
  const bool replaced = dup2(replacement, fd) == fd;
  close(replacement);
  return replaced;
}

// What standard output or error becomes: only ever a way to write log lines. The launcher's own files
// arrive here as they were opened, a log often read-write ("2<>app.log"), so that whatever could read,
// map or send through them could read or overwrite the launcher's log or reach the user's sockets:
//   - a file is opened again write-only and appending: no read, no mapping, no overwriting what is there;
//   - a terminal is opened again write-only (what the user types there could be read otherwise);
//   - a pipe opened for writing only is kept as it is;
//   - anything else (a socket, which could send datagrams to any address or a forged log line to a
//     journal, a folder, another device, a stream opened for reading only, or none at all) is /dev/null.
// Whatever does not open again write-only is /dev/null as well: a line lost is better than a way in.
constexpr int KEPT = -2;
int write_only_stream(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (S_ISREG(st.st_mode)) {
      const int reopened = open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
      if (reopened >= 0) return reopened;
    } else if (S_ISCHR(st.st_mode) && isatty(fd)) {
      const int reopened = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (reopened >= 0) return reopened;
    } else if (S_ISFIFO(st.st_mode) && (flags & O_ACCMODE) == O_WRONLY) {
      return KEPT;
    }
  }
  return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Standard input is /dev/null: the worker reads nothing from it, and a terminal there would be one
// to type into.
bool settle_standard_streams() {
  if (!put_in_place(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO)) return false;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const int stream = write_only_stream(fd);
    if (stream != KEPT && !put_in_place(stream, fd)) return false;
  }
  return true;
}

// ---- Capabilities --------------------------------------------------------------------------------
// A worker started as root keeps root's user id but none of its powers: the effective, permitted and
// inheritable sets are emptied, and so are the ambient set and the bounding set. Emptying the bounding
// set takes CAP_SETPCAP; a process that never had it (any user's but root's) keeps the full set the
// system gave it, which grants nothing without running a program, and the worker runs none.
bool drop_capabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return false;
  const uint32_t setpcap = CAP_TO_MASK(CAP_SETPCAP);
  __user_cap_data_struct& setpcap_word = sets[CAP_TO_INDEX(CAP_SETPCAP)];
  if ((setpcap_word.permitted & setpcap) != 0) {
    setpcap_word.effective |= setpcap;
    if (syscall(SYS_capset, &header, sets) != 0) return false;
    // Up to the last capability this kernel knows, where reading one more fails.
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

// ---- The allow-list ------------------------------------------------------------------------------
// What the shell itself does once it serves, found by tracing the workers through their tests: its
// threads and their memory, the clocks, the connections' sockets and the peer checks on the programs
// it kept open. A call of one architecture only (poll, ppoll) is left out where the other runs.
constexpr AllowedCall SHELL_CALLS[] = {
    // Memory. No page becomes executable once the worker serves: its code is all loaded by then.
    any(SCMP_SYS(brk)),
    // Every mapping is private, read or written, and none is shared in any form (MAP_SHARED,
    // MAP_SHARED_VALIDATE, anonymous): a shared mapping of a file writes through to it once it is
    // writable, and mprotect, which cannot tell a shared mapping from a private one, would make any
    // of them writable. No shared mapping is made before the sandbox either (the speech worker has
    // pocketsphinx read its model files rather than map them), so mprotect only ever makes private
    // memory writable.
    when(SCMP_SYS(mmap), within(2, PROT_READ | PROT_WRITE), within(3, ~uint64_t{MAP_SHARED} & 0xffff'ffff)),
    when(SCMP_SYS(mprotect), within(2, PROT_READ | PROT_WRITE)),
    any(SCMP_SYS(mremap)),
    any(SCMP_SYS(munmap)),
    // What the allocator hands back. Other advice can reach pages shared with other processes.
    when(SCMP_SYS(madvise), is(2, MADV_DONTNEED)),

    // Threads: clones with exactly the C library's thread flags, so no new namespace or anything else
    // rides along (clone3 hides its flags from the filter, so it answers ENOSYS and the C library uses
    // clone), their waits, and their ends. A signal goes only to a thread of the worker itself (raise
    // and abort use tgkill).
    when(SCMP_SYS(clone), is(0, THREAD_CLONE_FLAGS)),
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
    // packets with the sender's credentials, and the options the transport sets and reads. Sent and
    // received only on connected sockets: never with an address.
    any(SCMP_SYS(accept4)),
    when(SCMP_SYS(recvfrom), is(4, 0)),
    any(SCMP_SYS(recvmsg)),
    when(SCMP_SYS(sendto), is(4, 0)),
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
    // fstat: the C library asks with an empty path beside the descriptor, which the filter cannot
    // read: the sandbox makes the call again as the descriptor-only fstat, and answers any other path
    // as a refused call, so that no path's existence is learnt this way.
    {.call = SCMP_SYS(newfstatat), .first = having(3, AT_EMPTY_PATH), .made_again_by_sandbox = true},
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
    OWN_PROCESSORS,
    OWN_PROCESSORS_BY_ID,
    any(SCMP_SYS(madvise)),
#endif
};

// ---- Calls the sandbox makes again --------------------------------------------------------------
// The filter raises SIGSYS for a call of a row made_again_by_sandbox, and this handler, installed
// before the filter, answers it in the calling thread by making the call in its safe form:
//   - openat without O_NOFOLLOW is made with it: the open never follows a link at the path's end;
//   - newfstatat with AT_EMPTY_PATH is the descriptor's fstat when the path is empty (the C library's
//     fstat), and refused like any call outside the tables otherwise.
// Neither answer depends on the path staying as it was: the open's path is read once, by the
// kernel, and fstat reads none. The process cannot take the handler away (rt_sigaction is refused)
// nor keep it from running: a thread that blocks SIGSYS and makes such a call is ended by the kernel.
#if defined(__x86_64__)
uint64_t call_argument(const ucontext_t& context, int index) {
  constexpr int REGISTERS[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
  return static_cast<uint64_t>(context.uc_mcontext.gregs[REGISTERS[index]]);
}
void set_call_result(ucontext_t& context, long result) { context.uc_mcontext.gregs[REG_RAX] = result; }
#define PELLORA_SANDBOX_MAKES_CALLS_AGAIN 1
#elif defined(__aarch64__)
uint64_t call_argument(const ucontext_t& context, int index) { return context.uc_mcontext.regs[index]; }
void set_call_result(ucontext_t& context, long result) {
  context.uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
}
#define PELLORA_SANDBOX_MAKES_CALLS_AGAIN 1
#endif

#ifdef PELLORA_SANDBOX_MAKES_CALLS_AGAIN
// The signal's code for a call the filter hands over (SYS_SECCOMP, which older C library headers lack).
constexpr int HANDED_OVER_BY_FILTER = 1;

// The kernel's answer: the result, or the negated error.
long kernel_answer(long result) { return result == -1 ? -errno : result; }

void make_call_again(int, siginfo_t* info, void* context_pointer) {
  // A SIGSYS the filter did not raise (one the process sent itself) interrupted no call: nothing to answer.
  if (info->si_code != HANDED_OVER_BY_FILTER) return;
  const int saved_errno = errno;
  ucontext_t& context = *static_cast<ucontext_t*>(context_pointer);
  long result = -ENOSYS;
  if (info->si_syscall == SYS_openat) {
    result = kernel_answer(syscall(SYS_openat, call_argument(context, 0), call_argument(context, 1),
                                   call_argument(context, 2) | O_NOFOLLOW, call_argument(context, 3)));
  } else if (info->si_syscall == SYS_newfstatat) {
    // No path at all names the descriptor too, on kernels from 6.11.
    const char* path = reinterpret_cast<const char*>(call_argument(context, 1));
    if (path == nullptr || path[0] == '\0') {
      result = kernel_answer(syscall(SYS_fstat, call_argument(context, 0), call_argument(context, 2)));
    }
  }
  set_call_result(context, result);
  errno = saved_errno;
}

bool install_call_maker() {
  struct sigaction action {};
  action.sa_sigaction = &make_call_again;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  return sigaction(SIGSYS, &action, nullptr) == 0;
}
#else
// Elsewhere such calls are refused like any other outside the tables.
bool install_call_maker() { return true; }
#endif

bool add_rules(scmp_filter_ctx filter, std::span<const AllowedCall> calls, pid_t self) {
  for (const AllowedCall& allowed : calls) {
    if (allowed.call < 0) continue;  // a call this architecture does not have (libseccomp's number for it)
    std::vector<scmp_arg_cmp> tests;
    for (const ArgumentTest& test : {allowed.first, allowed.second}) {
      if (test.mask == 0) continue;
      const uint64_t value = test.own_process ? static_cast<uint64_t>(self) : test.value;
      tests.push_back(SCMP_CMP(test.argument, SCMP_CMP_MASKED_EQ, test.mask, value));
    }
#ifdef PELLORA_SANDBOX_MAKES_CALLS_AGAIN
    const uint32_t action = allowed.made_again_by_sandbox ? SCMP_ACT_TRAP : SCMP_ACT_ALLOW;
#else
    if (allowed.made_again_by_sandbox) continue;
    const uint32_t action = SCMP_ACT_ALLOW;
#endif
    if (seccomp_rule_add_array(filter, action, allowed.call, static_cast<unsigned>(tests.size()),
                               tests.data()) != 0) {
      return false;
    }
  }
  return true;
}

// A call outside both tables answers ENOSYS, as on a kernel that lacks it: the C library then falls back
// to an older call where it has one (clone3 to clone, the one way to a thread the filter can read),
// where EPERM would be a failure it passes on. One answer for every refusal: libseccomp gives a filter
// one default. A call of another architecture's numbering (a 32-bit call through int 0x80, an x32
// call) is refused the same way, where libseccomp's own default would kill the calling thread: on the
// accepting thread that left the client an end of file and no answer.
bool install_allow_list(std::span<const AllowedCall> worker_calls) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (filter == nullptr) return false;
  const pid_t self = getpid();
  const bool ok = install_call_maker() && seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) == 0 &&
                  add_rules(filter, SHELL_CALLS, self) && add_rules(filter, worker_calls, self) &&
                  seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

}  // namespace

bool landlock_available() { return landlock_version() >= 1; }

Status install_sandbox(const WorkerServiceParams& params) {
  const Status failed = make_error(std::string(params.subject) + " could not install its sandbox");
  if (!close_what_the_launcher_left() || !leave_the_terminal() || !settle_standard_streams()) return failed;
  // Opened now, while files can still be opened: the worker checks its own program at every
  // connection, and its launcher's, the peer it is there for (when it may look at it at all).
  const pid_t self = 0, launcher = getppid();
  if (platform::codesign::keep_programs_open({&self, 1}) != platform::codesign::STATUS_OK) return failed;
  (void)platform::codesign::keep_programs_open({&launcher, 1});
  if (!drop_capabilities()) return failed;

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
