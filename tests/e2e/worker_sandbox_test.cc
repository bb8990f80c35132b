// What a worker holds to whatever its peers and its own code do: the sandbox seen from inside the
// worker body, messages larger than the transport carries, many idle connections, and peers of
// another user. Clients here also speak the wire format by hand, as a hostile local process would.
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/xpc/testing/oversized_packet.h"
#include "platform/xpc/wire.h"
#include "tests/e2e/testing/worker_processes.h"

namespace pellora::e2e {
namespace {

using platform::xpc::MAX_SERVICE_CONNECTIONS;
using worker_service::make_session_message;
using worker_service::SessionNonce;
namespace wire = platform::xpc::wire;

// A process beside the worker, for it to try to signal: it waits until it is killed.
class SiblingProcess {
 public:
  SiblingProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  // Only a process that was started: kill(-1) would reach every process the user may signal.
  ~SiblingProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

TEST(WorkerSandboxTest, EveryForbiddenActIsRefusedInsideTheWorker) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  // The worker inherits a terminal as its standard output and a file of the user's as its standard
  // error, as from a launcher run in a terminal with its log redirected.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int terminal_side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal_side, 0);
  ScratchFolder scratch;
  const fs::path log = scratch.path() / "log";
  std::ofstream(log) << "the user's words\n";
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  SiblingProcess sibling;
  ASSERT_GT(sibling.pid(), 0);

  auto worker = ServiceProcess::launch(PELLORA_E2E_WORKER, {}, {}, {0, terminal_side, log_fd});
  ASSERT_TRUE(worker.ok()) << worker.error();
  ::close(log_fd);
  Object connection = connect(**worker);
  auto response = worker_service::run_worker_session(connection.get(),
                                                     bytes_of("sandbox " + std::to_string(sibling.pid())), 1 << 20);
  ASSERT_TRUE(response.ok()) << response.error();
  const std::string report(response->begin(), response->end());
  // Without Landlock in the kernel only the file lines differ, and the worker said so at start-up.
  const bool landlock = report.rfind("landlock: on\n", 0) == 0;
  // ENOSYS is the filter's answer, EACCES Landlock's; each act is tried plain and with the upper half
  // of the argument the filter reads set.
  const std::string refused = "ENOSYS ENOSYS";
  std::string expected = std::string("landlock: ") + (landlock ? "on" : "off") + "\n" +
                         "read /etc/passwd: " + (landlock ? "EACCES" : "allowed") + "\n" +
                         "create a file: ENOSYS\n"
                         "read the time zone database: allowed\n"
                         "empty a file it may read: ENOSYS\n"
                         "own session: yes\n"
                         "standard input: /dev/null\n";
  for (const char* act : {"type into a terminal",
                          "read a terminal's settings",
                          "make a terminal the controlling one",
                          "chmod an inherited file",
                          "chmod it by path",
                          "chown it",
                          "set its times",
                          "set an extended attribute",
                          "truncate it",
                          "punch a hole in it",
                          "mark it close-on-exec",
                          "lock it",
                          "signal a sibling process",
                          "signal its thread",
                          "signal it through a process descriptor",
                          "signal every process",
                          "raw Unix socket",
                          "Unix stream socket",
                          "internet socket",
                          "new namespaces",
                          "change root",
                          "SysV shared memory",
                          "the user's keyring",
                          "writable and executable memory",
                          "make memory executable",
                          "watch a folder",
                          "learn whether a file exists",
                          "list a file's extended attributes",
                          "performance counters",
                          "userfaultfd",
                          "personality",
                          "ptrace the launcher",
                          "read process memory",
                          "raise the address-space limit",
                          "raise it with prlimit",
                          "reset the wall clock",
#ifdef SYS_alarm
                          "reset it with alarm",
#endif
                          "ignore the alarm",
                          "become dumpable",
                          "learn another process's processors",
#ifdef SYS_readlink
                          "read a link",
#endif
                          "read a link beside a folder",
                          "send to an address",
                          "receive with an address",
#ifdef __x86_64__
                          "start a thread in new namespaces",
                          "start a thread with the upper half set",
                          "an x32 call",
#endif
                          "start a process"}) {
    // Marking a descriptor close-on-exec and starting a thread as the C library does are allowed:
    // only their upper-half forms are refused.
    const bool allowed_plain = std::string_view(act) == "mark it close-on-exec" ||
                               std::string_view(act) == "start a thread with the upper half set";
    expected += std::string(act) + ": " + (allowed_plain ? "allowed ENOSYS" : refused) + "\n";
  }
  expected +=
      "read the address-space limit: allowed\n"
      "dumpable: 0\n"
      "no new privileges: 1\n"
      "core file size: 0/0\n"
      "start a thread: started\n"
      "learn its own processors: allowed\n"
      "learn them by its process id: allowed\n";
  EXPECT_EQ(report, expected);
  EXPECT_EQ(describe_wait_status((*worker)->wait_for_exit(5s)), exit_text(0));

  // Nothing reached the terminal (whose echo would show what was typed into it), the file or the sibling.
  pollfd typed{.fd = terminal, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&typed, 1, 0), 0);
  ::close(terminal_side);
  ::close(terminal);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream kept(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's words\n");
  EXPECT_TRUE(sibling.running());
}

// What a worker inherited as its standard output and error, and what it finds there once it serves.
struct Streams {
  int output = -1, error = -1;
  int launcher_end = -1;  // the launcher's end of one of them, where nothing the worker sends may arrive
};

struct InheritedStreams {
  const char* name;
  Streams (*prepare)(const fs::path& folder);
  const char* output_kind;
  const char* error_kind;
};

const InheritedStreams INHERITED_STREAMS[] = {
    // A pipe to the launcher, and the launcher's log opened read-write ("2<>app.log").
    {"pipe and read-write file",
     [](const fs::path& folder) {
       Streams streams;
       int ends[2];
       if (::pipe2(ends, O_CLOEXEC) != 0) return streams;
       streams.launcher_end = ends[0];
       streams.output = ends[1];
       std::ofstream(folder / "log") << "the user's words\n";
       streams.error = ::open((folder / "log").c_str(), O_RDWR | O_CLOEXEC);
       return streams;
     },
     "pipe, write-only", "file, write-only, appending"},
    // An unconnected datagram socket, which could send to any socket of the user, and a stream
    // socket, as a journal takes a service's lines.
    {"datagram socket and stream socket",
     [](const fs::path&) {
       Streams streams;
       int ends[2];
       if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return streams;
       streams.launcher_end = ends[1];
       streams.error = ends[0];
       streams.output = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
       return streams;
     },
     "/dev/null, write-only", "/dev/null, write-only"},
};

TEST(WorkerSandboxTest, StandardOutputAndErrorTakeLogLinesOnly) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  for (const InheritedStreams& streams : INHERITED_STREAMS) {
    SCOPED_TRACE(streams.name);
    ScratchFolder scratch;
    // A socket of the user's, for datagrams the worker should never be able to send.
    const fs::path inbox = scratch.path() / "inbox";
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    inbox.native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const Streams inherited = streams.prepare(scratch.path());
    ASSERT_GE(inherited.output, 0);
    ASSERT_GE(inherited.error, 0);
    ASSERT_GE(inherited.launcher_end, 0);

    auto worker = ServiceProcess::launch(PELLORA_E2E_WORKER, {}, {}, {0, inherited.output, inherited.error});
    ASSERT_TRUE(worker.ok()) << worker.error();
    ::close(inherited.output);
    ::close(inherited.error);
    Object connection = connect(**worker);
    auto response =
        worker_service::run_worker_session(connection.get(), bytes_of("streams " + inbox.native()), 1 << 20);
    ASSERT_TRUE(response.ok()) << response.error();
    // Reading fails on a stream that is write-only, as the kernel answers; a shared mapping of any kind
    // and an address are the filter's to refuse, whatever the descriptor.
    std::string expected;
    for (const auto& [name, kind] :
         {std::pair{"standard output", streams.output_kind}, {"standard error", streams.error_kind}}) {
      const bool pipe = std::string_view(kind).starts_with("pipe");
      expected += std::string(name) + ": " + kind + "\n" +
                  "  read it: EBADF\n"
                  "  read it at its start: " + (pipe ? "ESPIPE" : "EBADF") + "\n" +
                  "  map it to read: ENOSYS\n"
                  "  map it shared and writable: ENOSYS ENOSYS\n"
                  "  send it a datagram for a socket: ENOSYS\n"
                  "  send a line through it: ENOTSOCK\n"
                  "  receive from it with an address: ENOSYS\n";
    }
    EXPECT_EQ(std::string(response->begin(), response->end()), expected);
    EXPECT_EQ(describe_wait_status((*worker)->wait_for_exit(5s)), exit_text(0));

    // Nothing reached the user's socket, and the launcher's end saw nothing but the worker going.
    char received[64];
    EXPECT_EQ(::recv(listener, received, sizeof received, MSG_DONTWAIT), -1);
    ::close(listener);
    ::fcntl(inherited.launcher_end, F_SETFL, O_NONBLOCK);  // should the worker's end still be open somewhere
    EXPECT_EQ(::read(inherited.launcher_end, received, sizeof received), 0);
    ::close(inherited.launcher_end);
    if (fs::exists(scratch.path() / "log")) {
      std::ifstream kept(scratch.path() / "log");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's words\n");
    }
  }
}

// What a launcher hands a real worker, tried from inside it once it serves (sandbox_probe_preload.cc):
// its standard output and error of each kind, reopened through /proc/self/fd; a read-write file and
// a socket left open above them; shared mappings; another process's existence. Each worker is run
// on a kernel with Landlock and as on one without (its calls answered ENOSYS).
struct HandedOver {
  const char* name;
  // Standard output and error as the launcher gives them; *terminal is set when one is a terminal.
  void (*prepare)(const fs::path& folder, int* output, int* error, bool* terminal);
};

int terminal_side(int* controller) {
  *controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*controller < 0 || ::grantpt(*controller) != 0 || ::unlockpt(*controller) != 0) return -1;
  return ::open(::ptsname(*controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// The launcher's log reader keeps the other end of the pipe, and the terminal's controller stays open
// while the worker runs: both are closed by the test.
int kept_open[2] = {-1, -1};

const HandedOver HANDED_OVER[] = {
    {"a pipe and a memfd",
     [](const fs::path&, int* output, int* error, bool* terminal) {
       int ends[2];
       if (::pipe2(ends, O_CLOEXEC) != 0) return;
       kept_open[0] = ends[0];
       *output = ends[1];
       *error = ::memfd_create("the launcher's log", MFD_CLOEXEC);
       if (::write(*error, "token=7f3a-SECRET\n", 18) != 18) return;
       *terminal = false;
     }},
    {"a terminal and a read-write file",
     [](const fs::path& folder, int* output, int* error, bool* terminal) {
       *output = terminal_side(&kept_open[1]);
       std::ofstream(folder / "log") << "token=7f3a-SECRET\n";
       *error = ::open((folder / "log").c_str(), O_RDWR | O_CLOEXEC);
       *terminal = true;
     }},
};

// The report a worker is expected to give: the graph worker opens and looks at no path once it
// serves; the speech worker opens its model folder, never through a link at a path's end, and may
// still look at any path (stat) and, without Landlock, open any file the user may read.
std::string expected_report(bool speech, bool landlock, bool terminal) {
  const std::string reopened = speech ? "ELOOP" : "ENOSYS";
  std::string report;
  for (const char* name : {"standard output", "standard error"}) {
    report += std::string("reopen ") + name + " to read: " + reopened + "\n" +
              "reopen it not following links: " + reopened + "\n" +
              "reopen it as a folder: " + (speech ? "ENOTDIR" : "ENOSYS") + "\n";
  }
  const std::string by_name = !speech ? "ENOSYS" : landlock ? "EACCES" : "allowed";
  if (terminal) report += "open the terminal by its name: " + by_name + "\n";
  report +=
      "read descriptor 40: EBADF\n"
      "send on descriptor 41: EBADF\n"
      "map descriptor 40 shared to read: ENOSYS ENOSYS\n"
      "map it shared, validated: ENOSYS ENOSYS\n"
      "map shared memory: ENOSYS ENOSYS\n"
      "make a shared mapping writable: no shared mapping\n";
  report += std::string("stat another process: ") + (speech ? "allowed" : "ENOSYS") + "\n" +
            "open another process's folder: " + by_name + "\n";
  return report;
}

// The first packet a worker sends on a new connection to it, or nothing when it closes the connection.
std::string first_packet(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  std::string packet(1 << 16, '\0');
  ssize_t n = -1;
  pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::poll(&readable, 1, 60'000) == 1) {
    n = ::recv(fd, packet.data(), packet.size(), 0);
  }
  ::close(fd);
  packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return packet;
}

// The mappings of a process that are shared, as the kernel lists them (readable by root only, the
// worker being not dumpable); nullopt when they cannot be read.
std::optional<std::string> shared_mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string lines, line;
  if (!std::getline(maps, line)) return std::nullopt;
  do {
    const size_t permissions = line.find(' ') + 1;
    if (line.size() > permissions + 3 && line[permissions + 3] == 's') lines += line + "\n";
  } while (std::getline(maps, line));
  return lines;
}

TEST(WorkerSandboxTest, WhatTheLauncherHandedOverCannotBeReadOrReusedInEitherWorker) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  for (const char* program : {PELLORA_GRAPH_WORKER, PELLORA_SPEECH_WORKER}) {
    const bool speech = std::string_view(program) == PELLORA_SPEECH_WORKER;
    for (const bool landlock : {true, false}) {
      for (const HandedOver& handed : HANDED_OVER) {
        SCOPED_TRACE(std::string(program) + (landlock ? "" : ", without Landlock") + ", " + handed.name);
        ScratchFolder scratch;
        int output = -1, error = -1;
        bool terminal = false;
        handed.prepare(scratch.path(), &output, &error, &terminal);
        ASSERT_GE(output, 0);
        ASSERT_GE(error, 0);
        std::ofstream(scratch.path() / "left open") << "the launcher's secret\n";
        int socket_ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
        // A launcher that leaves descriptors open: a shell run between the client and the worker.
        std::vector<std::string> environment;
        if (!landlock) environment.push_back("PELLORA_E2E_NO_LANDLOCK=1");
#ifdef PELLORA_SANITIZED
        // The probe is preloaded ahead of the sanitizer's runtime, which it leaves alone.
        environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
        auto worker = ServiceProcess::launch(
            "/bin/bash",
            {"-c", "exec 40<>\"$1\" 41<&0 0</dev/null; LD_PRELOAD=\"$2\" exec \"$3\"", "sh",
             (scratch.path() / "left open").native(), PELLORA_E2E_SANDBOX_PROBE, program},
            environment, {socket_ends[0], output, error});
        ASSERT_TRUE(worker.ok()) << worker.error();
        ::close(socket_ends[0]);
        ::close(output);
        ::close(error);
        const std::string report = first_packet((*worker)->address());
        const bool kernel_landlock = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
        EXPECT_EQ(report, expected_report(speech, landlock && kernel_landlock, terminal));
        if (const std::optional<std::string> shared = shared_mappings((*worker)->pid())) {
          EXPECT_EQ(*shared, "");
        }
        (*worker).reset();
        char received;
        EXPECT_EQ(::recv(socket_ends[1], &received, 1, MSG_DONTWAIT), 0);  // nothing came, the worker is gone
        ::close(socket_ends[1]);
        for (int& fd : kept_open) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
        std::ifstream kept(scratch.path() / "left open");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the launcher's secret\n");
      }
    }
  }
}

// A service manager that passes two listening sockets (LISTEN_FDS=2) says neither which to serve nor
// what becomes of the other: the worker serves none and ends at start with status 78.
TEST(WorkerSandboxTest, AWorkerGivenTwoListeningSocketsEndsWithStatus78) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  for (const char* program : {PELLORA_GRAPH_WORKER, PELLORA_SPEECH_WORKER}) {
    SCOPED_TRACE(program);
    int second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, second), 0);
    auto worker = ServiceProcess::launch(
        "/bin/sh", {"-c", "exec 4<&0 0</dev/null; LISTEN_FDS=2 exec \"$1\"", "sh", program}, {},
        {second[0], 1, 2});
    ASSERT_TRUE(worker.ok()) << worker.error();
    ::close(second[0]);
    EXPECT_EQ(describe_wait_status((*worker)->wait_for_exit(30s)), exit_text(78));
    EXPECT_TRUE(first_packet((*worker)->address()).empty());
    ::close(second[1]);
  }
}

// A connection made by hand to a worker's socket, sending whole packets.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int on = 1;
    int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends a packet and waits for one back: the reply's dictionary, or nothing when the worker
  // closed the connection instead.
  Object exchange(const std::vector<uint8_t>& packet) {
    if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) return {};
    std::vector<uint8_t> buffer(wire::MAX_PACKET_BYTES);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return {};
    auto reply = wire::decode_packet(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    return reply.ok() ? std::move(reply->dictionary) : Object();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::vector<uint8_t> packet_of(uint64_t id, const Object& message) {
  auto bytes = wire::encode_packet(wire::PacketKind::Message, true, id, message.get());
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<uint8_t>();
}

std::optional<SessionNonce> nonce_in(const Object& reply) {
  size_t length = 0;
  const void* bytes = xpc_dictionary_get_data(reply.get(), "service_nonce", &length);
  if (bytes == nullptr || length != 16) return std::nullopt;
  SessionNonce nonce;
  std::memcpy(nonce.data(), bytes, 16);
  return nonce;
}

TEST(WorkerSandboxTest, ChunkTooLargeForTheTransportIsAnsweredAsAChunkThatFailsItsChecks) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  for (size_t size : {size_t{200'000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto worker = launch(PELLORA_E2E_WORKER);
    RawConnection raw(worker->address());
    ASSERT_TRUE(raw.connected());
    Object begun = raw.exchange(packet_of(1, make_session_message("begin", std::nullopt)));
    ASSERT_TRUE(begun);
    ASSERT_TRUE(xpc_dictionary_get_bool(begun.get(), "ok"));
    const std::optional<SessionNonce> nonce = nonce_in(begun);
    ASSERT_TRUE(nonce.has_value());

    Object chunk = make_session_message("chunk", nonce);
    xpc_dictionary_set_uint64(chunk.get(), "sequence", 0);
    Object reply = raw.exchange(platform::xpc::testing::packet_with_large_data(2, chunk.get(), "data", size));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(xpc_dictionary_get_bool(reply.get(), "ok"));
    EXPECT_TRUE(xpc_dictionary_get_bool(reply.get(), "terminal"));
    EXPECT_EQ(nonce_in(reply), nonce);
    EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(0));
  }
}

uint64_t virtual_size(pid_t pid) {
  uint64_t pages = 0;
  std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// An answered message that is not "begin": the worker accepted the connection and serves it.
bool answered_before_begin(const Object& connection) {
  auto reply = worker_service::send_session_message(connection.get(), make_session_message("pull", std::nullopt).get());
  return reply.ok() && !reply->ok && !reply->terminal;
}

TEST(WorkerSandboxTest, IdleConnectionsCostLittleAndASessionBesideThemCompletesALargeRequest) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER, {"large-requests"});
  std::vector<Object> idle;
  idle.push_back(connect(*worker));
  ASSERT_TRUE(answered_before_begin(idle.back()));
  const uint64_t before = virtual_size(worker->pid());
  for (int i = 1; i < 101; ++i) {
    idle.push_back(connect(*worker));
    ASSERT_TRUE(answered_before_begin(idle.back())) << i;
  }
  const uint64_t after = virtual_size(worker->pid());
  EXPECT_LT(after - before, uint64_t{64} << 20) << "100 idle connections took " << ((after - before) >> 20) << " MiB";

  std::vector<uint8_t> request(size_t{100} << 20);
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 13 + (i >> 20));
  Object session = connect(*worker);
  auto response = worker_service::run_worker_session(session.get(), request, uint64_t{128} << 20);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_TRUE(*response == request);
  EXPECT_EQ(describe_wait_status(worker->wait_for_exit(5s)), exit_text(0));
}

// The Cap* lines of a process's status, as the kernel shows them.
std::string capability_lines(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string lines;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Cap")) lines += line + "\n";
  }
  return lines;
}

TEST(WorkerSandboxTest, AWorkerStartedAsRootHasNoCapabilityLeft) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  Object connection = connect(*worker);
  ASSERT_TRUE(answered_before_begin(connection));  // serving, so its sandbox is on
  const std::string none = "0000000000000000";
  std::string lines = capability_lines(worker->pid());
  // A user's process cannot empty its bounding set, nor needs to: it has nothing to bound.
  if (::geteuid() != 0) {
    const size_t at = lines.find("CapBnd:\t");
    ASSERT_NE(at, std::string::npos) << lines;
    lines.erase(at, lines.find('\n', at) + 1 - at);
  }
  EXPECT_EQ(lines, "CapInh:\t" + none + "\nCapPrm:\t" + none + "\nCapEff:\t" + none + "\n" +
                       (::geteuid() == 0 ? "CapBnd:\t" + none + "\n" : "") + "CapAmb:\t" + none + "\n");
}

TEST(WorkerSandboxTest, ConnectionsPastTheCapAreClosedAtOnce) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  std::vector<Object> held;
  for (size_t i = 0; i < MAX_SERVICE_CONNECTIONS; ++i) {
    held.push_back(connect(*worker));
    ASSERT_TRUE(answered_before_begin(held.back())) << i;
  }
  Object one_more = connect(*worker);
  EXPECT_FALSE(worker_service::send_session_message(one_more.get(), make_session_message("begin", std::nullopt).get()).ok());
  // Once one goes, there is room again; the worker goes on serving.
  xpc_connection_cancel(held.front().get());
  held.erase(held.begin());
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    Object again = connect(*worker);
    served = answered_before_begin(again);
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
  EXPECT_FALSE(worker->wait_for_exit(0ms).has_value());
}

TEST(WorkerSandboxTest, APeerOfAnotherUserIsRefusedAndOthersCannotReachTheSocket) {
  SKIP_IF_WORKERS_CANNOT_RUN();
  auto worker = launch(PELLORA_E2E_WORKER);
  const fs::path folder = fs::path(worker->address()).parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";

  // This very process (the worker's launcher, signed as the application) connects as nobody: only
  // the user differs from a peer the worker accepts. The folder is opened up for it.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(worker->address(), fs::perms::all);
  constexpr uid_t NOBODY = 65534;
  ASSERT_EQ(::setegid(NOBODY), 0);
  ASSERT_EQ(::seteuid(NOBODY), 0);
  RawConnection as_nobody(worker->address());
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(::setegid(0), 0);
  ASSERT_TRUE(as_nobody.connected());
  EXPECT_FALSE(as_nobody.exchange(packet_of(1, make_session_message("begin", std::nullopt))));

  RawConnection as_launcher(worker->address());
  Object begun = as_launcher.exchange(packet_of(1, make_session_message("begin", std::nullopt)));
  ASSERT_TRUE(begun);
  EXPECT_TRUE(xpc_dictionary_get_bool(begun.get(), "ok"));
}

}  // namespace
}  // namespace pellora::e2e
