#include "platform/xpc/socket_transport.h"

// The client side: a service program started on demand with its listening socket, as a socket-activated
// service, and connections made to it.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pellora::platform::xpc {
namespace {

int make_seqpacket_socket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }

// False when the path does not fit a socket address.
bool socket_address(const std::string& path, sockaddr_un* address, socklen_t* length) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A new folder that only this user can enter, for a service's socket: other users cannot even
// connect, whatever they learn of the name (every socket's path is listed in /proc/net/unix).
Result<std::string> make_private_folder() {
  std::string base = "/tmp";
  // TMPDIR when the socket path still fits a socket address below it.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) < 64) base = tmp;
  std::string folder = base + "/pellora-xpc-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return make_error(std::string("mkdtemp: ") + std::strerror(errno));
  return folder;
}

}  // namespace

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::unlink(address_.c_str());
  ::rmdir(folder_.c_str());
}

namespace {

// A launched service's program, arguments and environment, and what the forked child needs to hand them
// over as a service manager would. All of it is made before the fork: after it, the child makes only
// async-signal-safe calls.
class ServiceExec {
 public:
  ServiceExec(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extra_environment)
      : program_(program) {
    args_ = {program};
    args_.insert(args_.end(), arguments.begin(), arguments.end());
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LISTEN_PID=", 11) != 0 && std::strncmp(*e, "LISTEN_FDS=", 11) != 0) env_.emplace_back(*e);
    }
    env_.insert(env_.end(), extra_environment.begin(), extra_environment.end());
    env_.emplace_back("LISTEN_FDS=1");
    env_.emplace_back("LISTEN_PID=");
    pid_slot_ = env_.size() - 1;
    env_[pid_slot_].reserve(env_[pid_slot_].size() + 24);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);

    // Bound for closing descriptors one by one where close_range is missing.
    rlimit open_files{};
    descriptor_end_ = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur < 65536
                          ? static_cast<unsigned>(open_files.rlim_cur)
                          : 65536u;
    sigemptyset(&no_signals_);
    default_action_.sa_handler = SIG_DFL;
  }
  ServiceExec(const ServiceExec&) = delete;
  ServiceExec& operator=(const ServiceExec&) = delete;

  // In the forked child: the service's pid in its environment, a service manager's signal state, the
  // listening socket as descriptor 3 and no other descriptor, then the program. Never returns.
  [[noreturn]] void run_in_child(int listener, const std::array<int, 3>& standard_streams) {
    // The child learns its own pid only now; the slot's capacity was reserved before the fork.
    char digits[24];
    int n = 0;
    for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    char* slot = envp_[pid_slot_] + std::strlen("LISTEN_PID=");
    while (n > 0) *slot++ = digits[--n];
    *slot = '\0';
    // A service starts with the signal state a service manager gives it, not the state of whichever
    // client thread launched it: nothing blocked and nothing ignored (both would survive the exec), so
    // that its wall-clock alarm ends it.
    ::sigprocmask(SIG_SETMASK, &no_signals_, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction current;
      if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        ::sigaction(s, &default_action_, nullptr);
      }
    }
    // Descriptors given for the standard streams are above 2 or already in place (the client's own).
    for (int stream = 0; stream < 3; ++stream) {
      const int given = standard_streams[stream];
      if (given != stream && ::dup2(given, stream) != stream) ::_exit(127);
    }
    if (listener == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(listener, 3) != 3) {
      ::_exit(127);
    }
    // The service gets no descriptor of the client's but the listening socket, as from a service
    // manager: whatever the client left inheritable (a pipe, a file) stays with the client.
    if (::close_range(4, ~0U, 0) != 0) {
      for (unsigned fd = 4; fd < descriptor_end_; ++fd) ::close(static_cast<int>(fd));
    }
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  size_t pid_slot_ = 0;
  unsigned descriptor_end_ = 0;
  sigset_t no_signals_;
  struct sigaction default_action_ = {};
};

}  // namespace

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::launch(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               const std::vector<std::string>& extra_environment,
                                                               std::array<int, 3> standard_streams) {
  auto folder = make_private_folder();
  if (!folder.ok()) return std::move(folder).take_error();
  const std::string path = *folder + "/service";
  // Leaves nothing behind: the socket file (when made) and the folder go with the failure.
  auto fail = [&](const char* what) {
    const int e = errno;
    ::unlink(path.c_str());
    ::rmdir(folder->c_str());
    return make_error(std::string(what) + ": " + std::strerror(e));
  };
  sockaddr_un address;
  socklen_t length = 0;
  if (!socket_address(path, &address, &length)) {
    errno = ENAMETOOLONG;
    return fail("service address");
  }
  int listener = make_seqpacket_socket();
  if (listener < 0) return fail("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0) {
    Result<std::unique_ptr<ServiceProcess>> error = fail("listen");
    ::close(listener);
    return error;
  }

  // Everything the child needs is prepared before the fork: after it, only async-signal-safe calls.
  ServiceExec exec(program, arguments, extra_environment);
  pid_t pid = ::fork();
  if (pid < 0) {
    Result<std::unique_ptr<ServiceProcess>> error = fail("fork");
    ::close(listener);
    return error;
  }
  if (pid == 0) exec.run_in_child(listener, standard_streams);
  ::close(listener);
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, *folder, path));
}

Result<Object> ServiceProcess::connect() {
  int fd = make_seqpacket_socket();
  if (fd < 0) return make_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address;
  socklen_t length = 0;
  if (!socket_address(address_, &address, &length)) {
    ::close(fd);
    return make_error("service address too long");
  }
  while (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return make_error(std::string("connect: ") + std::strerror(e));
  }
  Object connection = create_socket_connection(fd, false);
  start_socket_reader(connection.get());
  return connection;
}

std::optional<int> ServiceProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace pellora::platform::xpc
