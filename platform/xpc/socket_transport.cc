#include "platform/xpc/socket_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/sized_thread.h"
#include "platform/codesign/code_signing.h"
#include "platform/xpc/object_internal.h"
#include "platform/xpc/wire.h"

namespace pellora::platform::xpc {
namespace {

using internal::ConnectionObject;
using internal::DictionaryObject;

// An oversized packet keeps its last bytes here: room for the keys a message carries after a large
// value ("sequence" and "service_nonce" come after "data" in key order).
constexpr size_t OVERSIZED_PACKET_TAIL_BYTES = 4096;
// The skipped middle of an oversized packet is read in at most this many pieces (the kernel takes up
// to 1,024 per read), all into one scratch area.
constexpr size_t SKIPPED_PIECES = 1000;

class SocketTransport final : public internal::Transport {
 public:
  SocketTransport(int fd, bool service_side) : fd_(fd), service_side_(service_side) {
    // Either end asking for credentials makes the kernel attach the sender's to every packet, also to
    // packets a client sends before the service has accepted the connection; a sender that does not
    // ask gets its packets refused below whenever they arrive without them.
    int on = 1;
    const bool passes_credentials = ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    if (service_side_) {
      // The peer is the process that connected, the one whose program the peer requirement checks.
      // Every packet carries its sender's credentials, so a packet from any other process holding a
      // copy of the peer's socket (a child it forked, say) is told apart and refused.
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.pid > 0) {
        peer_pid_ = credentials.pid;
        peer_is_same_user_ = credentials.uid == ::geteuid();
      }
      if (!passes_credentials) peer_pid_ = 0;
    }
  }
  ~SocketTransport() override { ::close(fd_); }

  void send(Object message, std::optional<uint64_t> in_reply_to) override {
    if (in_reply_to) {
      write_packet(wire::PacketKind::Reply, false, *in_reply_to, message.get());
    } else {
      write_packet(wire::PacketKind::Message, false, next_id(), message.get());
    }
  }

  void cancelled() override {
    // Wakes the reader; the descriptor itself is closed with the transport.
    ::shutdown(fd_, SHUT_RDWR);
    fail_pending(XPC_ERROR_CONNECTION_INVALID);
  }

  // Sends a message expecting a reply and waits for the reply or the end of the connection.
  Object send_with_reply(xpc_object_t message) {
    const uint64_t id = next_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return Object::retain(end_error_);
      pending_[id];
    }
    if (!write_packet(wire::PacketKind::Message, true, id, message)) {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.erase(id);
      return Object::retain(XPC_ERROR_CONNECTION_INVALID);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    reply_ready_.wait(lock, [&] { return pending_[id].has_value(); });
    Object reply = std::move(*pending_[id]);
    pending_.erase(id);
    return reply;
  }

  // The peer requirement of a service-side connection: evaluated once, before any packet is read.
  int set_peer_requirement(const char* text) {
    if (!service_side_ || text == nullptr) return EINVAL;
    std::optional<codesign::Requirement> requirement;
    if (codesign::requirement_create_with_string(text, codesign::FLAGS_DEFAULT, &requirement) != codesign::STATUS_OK ||
        !requirement) {
      return EINVAL;
    }
    // Another user's process is refused before its program is even looked at: the file check proves
    // which program runs, not whose behalf it runs on. A program too large to be the application is
    // refused before a byte of it is read, so that hashing it cannot eat the worker's time.
    std::unique_ptr<codesign::Code> peer;
    struct stat program {};
    bool satisfied = peer_is_same_user_ && codesign::code_for_peer_socket(fd_, &peer) == codesign::STATUS_OK &&
                     ::fstat(peer->fd(), &program) == 0 &&
                     static_cast<uint64_t>(program.st_size) <= MAX_PEER_PROGRAM_BYTES &&
                     codesign::code_check_validity(*peer, codesign::FLAGS_DEFAULT, &*requirement) == codesign::STATUS_OK;
    std::lock_guard<std::mutex> lock(mutex_);
    peer_refused_ = !satisfied;
    return 0;
  }

  // Reads packets until the connection ends; runs on a thread of its own.
  void read_loop(ConnectionObject* connection) {
    bool refused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refused = peer_refused_;
    }
    if (refused) {
      end(connection, XPC_ERROR_CONNECTION_INVALID);
      return;
    }
    for (;;) {
      // A buffer per packet, sized to it: a connection that waits holds no packet memory.
      std::vector<uint8_t> buffer;
      std::optional<pid_t> sender;
      wire::PacketGap gap;
      if (!receive(buffer, &gap, &sender)) break;  // the peer went away, or the connection was cancelled
      // A service hears only from the process that connected; anything else ends the connection.
      if (service_side_ && (peer_pid_ == 0 || sender != peer_pid_)) break;
      auto packet = wire::decode_packet(buffer, gap);
      // A peer that speaks garbage is treated as gone: nothing it sent after that point is trusted.
      if (!packet.ok()) break;
      if (packet->kind == wire::PacketKind::Reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(packet->id);
        // Only the first reply to a message counts; others, and replies nobody waits for, are dropped.
        if (it != pending_.end() && !it->second) {
          it->second = std::move(packet->dictionary);
          reply_ready_.notify_all();
        }
        continue;
      }
      if (packet->expects_reply) internal::as_dictionary(packet->dictionary.get())->reply_id = packet->id;
      connection->deliver(std::move(packet->dictionary));
    }
    peer_gone(connection);
  }

  // Ends the connection as its peer's departure does.
  void peer_gone(ConnectionObject* connection) {
    // A service sees its peer's departure as final; a client may reconnect, as the platform allows.
    end(connection, service_side_ ? XPC_ERROR_CONNECTION_INVALID : XPC_ERROR_CONNECTION_INTERRUPTED);
  }

 private:
  uint64_t next_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++last_id_;
  }

  // One packet into buffer; on the service side also the sending process, as the kernel vouches for
  // it. A packet larger than the transport carries is read with its middle skipped (into a scratch
  // area that the read's pieces share), keeping its head and its last bytes: the message can then be
  // answered as the one that failed its checks, without memory for whatever size the peer chose.
  // False when the connection ended (or delivered an empty packet, which nothing sends).
  bool receive(std::vector<uint8_t>& buffer, wire::PacketGap* gap, std::optional<pid_t>* sender) {
    uint8_t first;
    ssize_t length;
    do {
      length = ::recv(fd_, &first, 1, MSG_PEEK | MSG_TRUNC);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return false;

    std::vector<iovec> pieces;
    std::vector<uint8_t> scratch;
    const size_t total = static_cast<size_t>(length);
    if (total <= wire::MAX_PACKET_BYTES) {
      buffer.resize(total);
      pieces.push_back({buffer.data(), total});
    } else {
      buffer.resize(wire::MAX_PACKET_BYTES);
      const size_t head = wire::MAX_PACKET_BYTES - OVERSIZED_PACKET_TAIL_BYTES;
      const size_t skipped = total - wire::MAX_PACKET_BYTES;
      scratch.resize((skipped + SKIPPED_PIECES - 1) / SKIPPED_PIECES);
      pieces.push_back({buffer.data(), head});
      for (size_t left = skipped; left > 0;) {
        const size_t n = std::min(left, scratch.size());
        pieces.push_back({scratch.data(), n});
        left -= n;
      }
      pieces.push_back({buffer.data() + head, OVERSIZED_PACKET_TAIL_BYTES});
      *gap = wire::PacketGap{.at = head, .skipped = skipped};
    }

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    if (service_side_) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
      n = ::recvmsg(fd_, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Only this thread reads the socket, so the packet read is the packet peeked at.
    if (n != length) return false;
    if (!service_side_ || (message.msg_flags & MSG_CTRUNC) != 0) return true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        *sender = credentials.pid;
      }
    }
    return true;
  }

  bool write_packet(wire::PacketKind kind, bool expects_reply, uint64_t id, xpc_object_t message) {
    auto bytes = wire::encode_packet(kind, expects_reply, id, message);
    if (!bytes.ok()) return false;
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (;;) {
      ssize_t n = ::send(fd_, bytes->data(), bytes->size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(bytes->size());
    }
  }

  void fail_pending(xpc_object_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    end_error_ = error;
    for (auto& [id, reply] : pending_) {
      if (!reply) reply = Object::retain(error);
    }
    reply_ready_.notify_all();
  }

  void end(ConnectionObject* connection, xpc_object_t error) {
    fail_pending(error);
    ::shutdown(fd_, SHUT_RDWR);
    connection->deliver(Object::retain(error));
  }

  const int fd_;
  const bool service_side_;
  pid_t peer_pid_ = 0;  // service side: the connecting process, 0 when unknown (then nothing is accepted)
  bool peer_is_same_user_ = false;  // service side: the connecting process runs as this process's user
  std::mutex send_mutex_;  // one packet at a time, in the order the sends were made
  std::mutex mutex_;
  std::condition_variable reply_ready_;
  std::map<uint64_t, std::optional<Object>> pending_;
  uint64_t last_id_ = 0;
  bool peer_refused_ = false;
  bool ended_ = false;
  xpc_object_t end_error_ = nullptr;
};

SocketTransport* socket_transport(xpc_connection_t connection) {
  ConnectionObject* c = internal::as_connection(connection);
  return c == nullptr ? nullptr : dynamic_cast<SocketTransport*>(c->transport.get());
}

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

// The service side's live connections, each with its thread.
std::atomic<size_t> open_service_connections{0};

}  // namespace

Object create_socket_connection(int connected_fd, bool service_side) {
  // A packet must fit the send buffer whole; ask for room for the largest one rather than rely on the
  // host's default (the kernel may grant less, up to its own maximum, which is still far above a chunk).
  int send_buffer = static_cast<int>(2 * wire::MAX_PACKET_BYTES);
  ::setsockopt(connected_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  return Object::adopt(new ConnectionObject(std::make_unique<SocketTransport>(connected_fd, service_side)));
}

void start_socket_reader(xpc_connection_t connection) {
  SocketTransport* transport = socket_transport(connection);
  if (transport == nullptr) return;
  // The reader keeps the connection alive until the connection has ended.
  Object keep = Object::retain(connection);
  if (!start_detached_thread(CONNECTION_THREAD_STACK_BYTES,
                             [keep, transport] { transport->read_loop(internal::as_connection(keep.get())); })) {
    // No thread to spare (at the address-space or thread limit): this connection ends as if its peer
    // had gone, rather than the whole process.
    transport->peer_gone(internal::as_connection(connection));
  }
}

std::optional<int> take_listening_socket() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  std::optional<int> fd;
  if (pid_text != nullptr && fds_text != nullptr) {
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(pid_text, &end, 10);
    bool pid_ok = errno == 0 && *pid_text != '\0' && *end == '\0' && pid == static_cast<long>(::getpid());
    errno = 0;
    long count = std::strtol(fds_text, &end, 10);
    bool count_ok = errno == 0 && *fds_text != '\0' && *end == '\0' && count >= 1;
    if (pid_ok && count_ok) fd = 3;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  if (fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return std::nullopt;
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

void serve_connections(int listening_fd, xpc_connection_handler_t handler) {
  // Connections accepted from this socket start out asking for their senders' credentials.
  int on = 1;
  ::setsockopt(listening_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  for (;;) {
    int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        continue;
      }
      std::_Exit(78);
    }
    // Every connection costs a thread while it lives; past the cap a new one is closed at once, so
    // idle connections cannot eat the address space a session needs.
    if (open_service_connections.fetch_add(1, std::memory_order_acq_rel) >= MAX_SERVICE_CONNECTIONS) {
      open_service_connections.fetch_sub(1, std::memory_order_acq_rel);
      ::close(fd);
      continue;
    }
    Object connection = create_socket_connection(fd, true);
    SocketTransport* transport = socket_transport(connection.get());
    // The handler (with its peer checks) runs on the connection's own thread, before its reader:
    // however long one peer takes to check, the next connection is accepted and served meanwhile.
    const bool started = start_detached_thread(CONNECTION_THREAD_STACK_BYTES, [connection, transport, handler] {
      handler(connection.get());
      transport->read_loop(internal::as_connection(connection.get()));
      open_service_connections.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!started) open_service_connections.fetch_sub(1, std::memory_order_acq_rel);
  }
}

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

void xpc_main(xpc_connection_handler_t handler) {
  auto fd = pellora::platform::xpc::take_listening_socket();
  if (!fd) std::_Exit(78);
  pellora::platform::xpc::serve_connections(*fd, handler);
}

xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t connection, xpc_object_t message) {
  auto* transport = pellora::platform::xpc::socket_transport(connection);
  auto* c = pellora::platform::xpc::internal::as_connection(connection);
  if (transport == nullptr || pellora::platform::xpc::internal::as_dictionary(message) == nullptr) {
    return XPC_ERROR_CONNECTION_INVALID;
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->cancelled) return XPC_ERROR_CONNECTION_INVALID;
  }
  return transport->send_with_reply(message).release();
}

extern "C" int xpc_connection_set_peer_code_signing_requirement(xpc_connection_t connection,
                                                                 const char* requirement) {
  auto* transport = pellora::platform::xpc::socket_transport(connection);
  if (transport == nullptr) return EINVAL;
  return transport->set_peer_requirement(requirement);
}
