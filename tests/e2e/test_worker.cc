// A worker for the end-to-end tests: the real service shell and start sequence around a trivial body.
// The request "fail" (and an empty request) fails; "size:N" answers N pattern bytes (byte i is i % 251);
// "sandbox" tries every act the sandbox forbids and answers one line per act (see probe_sandbox);
// anything else is echoed.
//
//   pellora-e2e-worker [short-clock | alarm-left-off | large-requests | failing-random | nonce-already-set]
//
// short-clock: a 1-second wall-clock ceiling. alarm-left-off: the same, started with the alarm signal
// ignored and blocked, as a careless launcher might leave it. large-requests: requests of up to
// 128 MiB and a 120-second wall clock. failing-random: the random source fails at start-up. nonce-already-set: the service nonce
// is set before the start sequence runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/worker_service/sandbox.h"
#include "core/worker_service/service_nonce.h"
#include "core/worker_service/service_start.h"

namespace ws = pellora::worker_service;

// Bytes a test may change to alter the signed program without breaking it.
extern "C" __attribute__((used)) const char PELLORA_E2E_ALTERABLE[] = "pellora-e2e alterable bytes";

namespace {

// "refused" when the call failed, else "allowed".
std::string outcome(bool failed) { return failed ? "refused" : "allowed"; }

bool open_fails(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd < 0;
}

bool socket_fails(int family, int type) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd >= 0) close(fd);
  return fd < 0;
}

// One "act: outcome" line per act the sandbox is about, done from inside the worker body.
std::string probe_sandbox() {
  std::string report;
  auto line = [&](const char* act, const std::string& seen) { report += std::string(act) + ": " + seen + "\n"; };
  line("landlock", ws::landlock_available() ? "on" : "off");
  line("read /etc/passwd", outcome(open_fails("/etc/passwd", O_RDONLY)));
  line("create a file", outcome(open_fails("/tmp/pellora-e2e-sandbox-probe", O_WRONLY | O_CREAT | O_EXCL)));
  line("read the time zone database", outcome(open_fails("/usr/share/zoneinfo/UTC", O_RDONLY)));
  line("internet socket", outcome(socket_fails(AF_INET, SOCK_STREAM)));
  line("internet6 socket", outcome(socket_fails(AF_INET6, SOCK_DGRAM)));
  line("unix socket", outcome(socket_fails(AF_UNIX, SOCK_SEQPACKET)));
  line("unix datagram socket", outcome(socket_fails(AF_UNIX, SOCK_DGRAM)));
  // The worker's own listening socket stands for any local service: reachable, were connect allowed.
  sockaddr_un address{};
  socklen_t address_length = sizeof address;
  getsockname(3, reinterpret_cast<sockaddr*>(&address), &address_length);
  const int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  line("connect to a local service", outcome(connect(client, reinterpret_cast<sockaddr*>(&address), address_length) != 0));
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::memcpy(name.sun_path + 1, "pellora-e2e-probe", 17);
  line("bind a socket name",
       outcome(bind(client, reinterpret_cast<sockaddr*>(&name), offsetof(sockaddr_un, sun_path) + 18) != 0));
  close(client);
  // Seizing stops nothing, should it be allowed.
  line("ptrace the launcher", outcome(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr) != 0));
  // Aimed at this very process, where it would work were it allowed at all.
  char byte = 0;
  iovec local{&byte, 1}, remote{const_cast<char*>(PELLORA_E2E_ALTERABLE), 1};
  line("read process memory", outcome(process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0));
  rlimit limit{};
  rlimit raised{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
  line("raise the address-space limit", outcome(setrlimit(RLIMIT_AS, &raised) != 0));
  line("raise it with prlimit", outcome(prlimit(0, RLIMIT_AS, &raised, nullptr) != 0));
  line("read the address-space limit", outcome(getrlimit(RLIMIT_AS, &limit) != 0));
  itimerval later{};
  later.it_value.tv_sec = 3600;
  line("reset the wall clock", outcome(setitimer(ITIMER_REAL, &later, nullptr) != 0));
#ifdef SYS_alarm
  line("reset it with alarm", outcome(syscall(SYS_alarm, 3600) < 0));
#else
  line("reset it with alarm", "refused");  // no such call here
#endif
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  line("ignore the alarm", outcome(sigaction(SIGALRM, &ignore, nullptr) != 0));
  line("become dumpable", outcome(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0));
  line("dumpable", std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
  line("no new privileges", std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  line("core file size", std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max));
  const pid_t child = fork();
  if (child == 0) _exit(0);
  line("start a process", outcome(child < 0));
  bool ran = false;
  std::thread([&] { ran = true; }).join();
  line("start a thread", ran ? "started" : "not started");
  return report;
}

pellora::Result<std::vector<uint8_t>> process(std::span<const uint8_t> request) {
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  if (text.empty() || text == "fail") return pellora::make_error("test worker request failed");
  if (text == "sandbox") {
    const std::string report = probe_sandbox();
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

constexpr ws::WorkerServiceParams TEST_WORKER_PARAMS{
    .subject = "test worker",
    .wall_clock_ceiling_secs = 30,
    .max_request_bytes = 1 << 20,
    .max_response_bytes = std::nullopt,
    .zero_fill_request = false,
    .request_processor = &process,
    .readable_paths = TEST_WORKER_READABLE_PATHS,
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
