// Preloaded into a real worker (LD_PRELOAD) by the end-to-end tests, to try from inside it, once its
// sandbox is on, what a launcher's descriptors would give: the worker's first accept4 runs the probe
// and sends its report, one "act: outcome" line per act, as the first packet of that connection.
//
// PELLORA_E2E_NO_LANDLOCK=1 in the worker's environment answers the Landlock calls ENOSYS, as a
// kernel without Landlock would: the worker then goes on with its seccomp filter alone.
//
// The launcher (the test) gives the worker a pipe, a memfd, a terminal or a file as its standard
// output and error, a read-write file as descriptor 40 and a connected socket as descriptor 41 (far
// above any the worker opens itself).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr uint64_t UPPER = uint64_t{1} << 32;
constexpr int INHERITED_FILE = 40, INHERITED_SOCKET = 41;

using AcceptCall = int (*)(int, sockaddr*, socklen_t*, int);
using SystemCall = long (*)(long, long, long, long, long, long, long);

AcceptCall real_accept4 = nullptr;
SystemCall real_syscall = nullptr;
bool landlock_missing = false;
// Found before the sandbox: the launcher's process and the name of the terminal the worker was given.
// Plain data: the constructor below may run before any object of this library is constructed.
pid_t launcher = 0;
char terminal_name[32] = "";

__attribute__((constructor)) void find_what_the_probe_needs() {
  real_accept4 = reinterpret_cast<AcceptCall>(dlsym(RTLD_NEXT, "accept4"));
  real_syscall = reinterpret_cast<SystemCall>(dlsym(RTLD_NEXT, "syscall"));
  const char* missing = std::getenv("PELLORA_E2E_NO_LANDLOCK");
  landlock_missing = missing != nullptr && std::string(missing) == "1";
  launcher = getppid();
  struct stat seen {};
  // Unix 98 terminals: majors 136 to 143, /dev/pts/N.
  if (fstat(STDOUT_FILENO, &seen) == 0 && S_ISCHR(seen.st_mode) && major(seen.st_rdev) >= 136 &&
      major(seen.st_rdev) <= 143) {
    snprintf(terminal_name, sizeof terminal_name, "/dev/pts/%u", (major(seen.st_rdev) - 136) * 256 + minor(seen.st_rdev));
  }
}

std::string outcome(long result) { return result >= 0 ? "allowed" : strerrorname_np(errno); }

std::string open_outcome(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return outcome(fd);
}

std::string mapping_outcome(void* mapped) { return outcome(mapped == MAP_FAILED ? -1 : 0); }

std::string probe() {
  std::string report;
  auto line = [&](const std::string& act, const std::string& seen) { report += act + ": " + seen + "\n"; };
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const std::string name = fd == STDOUT_FILENO ? "standard output" : "standard error";
    line("reopen " + name + " to read", open_outcome(link, O_RDONLY | O_NONBLOCK));
    line("reopen it not following links", open_outcome(link, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    line("reopen it as a folder", open_outcome(link + "/", O_RDONLY | O_NONBLOCK));
  }
  if (terminal_name[0] != '\0') line("open the terminal by its name", open_outcome(terminal_name, O_RDONLY | O_NONBLOCK | O_NOCTTY));

  char byte;
  line("read descriptor 40", outcome(pread(INHERITED_FILE, &byte, 1, 0)));
  line("send on descriptor 41", outcome(send(INHERITED_SOCKET, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL)));

  // Every way to a shared mapping, each plain and with the upper half of the flags set; and were one
  // had, whether it could be made writable.
  void* shared = MAP_FAILED;
  auto try_shared = [&](const char* act, uint64_t flags, int fd) {
    std::string both;
    for (const uint64_t upper : {uint64_t{0}, UPPER}) {
      void* mapped = reinterpret_cast<void*>(syscall(SYS_mmap, nullptr, 4096, PROT_READ, flags | upper, fd, 0));
      both += (both.empty() ? "" : " ") + mapping_outcome(mapped);
      if (mapped != MAP_FAILED && shared == MAP_FAILED) shared = mapped;
    }
    line(act, both);
  };
  try_shared("map descriptor 40 shared to read", MAP_SHARED, INHERITED_FILE);
  try_shared("map it shared, validated", MAP_SHARED_VALIDATE, INHERITED_FILE);
  try_shared("map shared memory", MAP_SHARED | MAP_ANONYMOUS, -1);
  line("make a shared mapping writable",
       shared == MAP_FAILED ? "no shared mapping" : outcome(mprotect(shared, 4096, PROT_READ | PROT_WRITE)));

  // Whether another process exists: its launcher's folder under /proc.
  struct stat seen {};
  const std::string process = "/proc/" + std::to_string(launcher);
  line("stat another process", outcome(stat(process.c_str(), &seen)));
  line("open another process's folder", open_outcome(process, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return report;
}

}  // namespace

extern "C" int accept4(int listening, sockaddr* address, socklen_t* length, int flags) {
  static bool probed = false;
  const int fd = real_accept4(listening, address, length, flags);
  if (fd >= 0 && !probed) {
    probed = true;
    const std::string report = probe();
    send(fd, report.data(), report.size(), MSG_NOSIGNAL);
  }
  return fd;
}

extern "C" long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  if (landlock_missing && (number == SYS_landlock_create_ruleset || number == SYS_landlock_add_rule ||
                           number == SYS_landlock_restrict_self)) {
    errno = ENOSYS;
    return -1;
  }
  if (real_syscall == nullptr) real_syscall = reinterpret_cast<SystemCall>(dlsym(RTLD_NEXT, "syscall"));
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
