#include "core/worker_service/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/codesign/code_signing.h"

namespace pellora::worker_service {
namespace {

// The file rights of the first two Landlock versions, the ones the system's headers name: with all of
// them handled, whatever no rule allows is refused.
constexpr uint64_t LANDLOCK_FIRST_VERSION_RIGHTS =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The socket type without the SOCK_CLOEXEC and SOCK_NONBLOCK flags.
constexpr uint64_t SOCKET_TYPE_BITS = 0xf;

int landlock_version() {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

bool restrict_files(const WorkerServiceParams& params) {
  const int version = landlock_version();
  if (version < 1) {
    // The one line a worker writes: whoever runs it should know its files are not confined.
    std::fprintf(stderr, "%.*s: this kernel has no Landlock, so its file access is not confined\n",
                 static_cast<int>(params.subject.size()), params.subject.data());
    return true;
  }
  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = LANDLOCK_FIRST_VERSION_RIGHTS | (version >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0);
  const int ruleset_fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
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

// After this filter the wall clock, the address space and the core-file size stay as they are, and the
// process cannot reach into other processes or the network.
bool install_lock_down_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
  bool ok = true;
  auto refuse = [&](int call) { ok = ok && seccomp_rule_add(filter, refused, call, 0) == 0; };
  refuse(SCMP_SYS(ptrace));
  refuse(SCMP_SYS(process_vm_readv));
  refuse(SCMP_SYS(process_vm_writev));
  refuse(SCMP_SYS(pidfd_getfd));
  refuse(SCMP_SYS(io_uring_setup));
  refuse(SCMP_SYS(truncate));
  refuse(SCMP_SYS(setrlimit));
  refuse(SCMP_SYS(timer_settime));
  refuse(SCMP_SYS(timer_delete));
#ifdef __NR_alarm
  refuse(SCMP_SYS(alarm));
#endif
  // A worker only answers on the sockets it was given and accepts. Without connect, bind, listen and
  // datagram sockets (which send to addresses of their own), a new Unix socket reaches no other
  // service of the machine (a session bus, a display server) and squats no name.
  refuse(SCMP_SYS(connect));
  refuse(SCMP_SYS(bind));
  refuse(SCMP_SYS(listen));
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(socket), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, SOCKET_TYPE_BITS,
                                                                            SOCK_DGRAM)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX)) == 0;
  // Typing into the terminal the worker's standard streams may still be.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TIOCSTI)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TIOCLINUX)) == 0;
  // Reading a limit (no new one given) stays allowed.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_NE, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(setitimer), 1, SCMP_A0(SCMP_CMP_EQ, ITIMER_REAL)) == 0;
  // Looking at SIGALRM's action stays allowed; setting one does not.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(rt_sigaction), 2, SCMP_A0(SCMP_CMP_EQ, SIGALRM),
                              SCMP_A1(SCMP_CMP_NE, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_DUMPABLE)) == 0;
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

}  // namespace

bool landlock_available() { return landlock_version() >= 1; }

Status install_sandbox(const WorkerServiceParams& params) {
  const Status failed = make_error(std::string(params.subject) + " could not install its sandbox");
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
  if (!install_lock_down_filter()) return failed;
  return Status::success();
}

}  // namespace pellora::worker_service
