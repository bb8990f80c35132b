#include "platform/xpc/socket_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/hex.h"
#include "core/base/random_bytes.h"
#include "platform/codesign/code_signing.h"
#include "platform/xpc/object_internal.h"
#include "platform/xpc/wire.h"

namespace pellora::platform::xpc {
namespace {

using internal::ConnectionObject;
using internal::DictionaryObject;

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
    std::unique_ptr<codesign::Code> peer;
    bool satisfied = codesign::code_for_peer_socket(fd_, &peer) == codesign::STATUS_OK &&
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
    std::vector<uint8_t> buffer(wire::MAX_PACKET_BYTES + 1);
    for (;;) {
      std::optional<pid_t> sender;
      ssize_t n = receive(buffer, &sender);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the peer went away, or the connection was cancelled
      if (static_cast<size_t>(n) > wire::MAX_PACKET_BYTES) break;
      // A service hears only from the process that connected; anything else ends the connection.
      if (service_side_ && (peer_pid_ == 0 || sender != peer_pid_)) break;
      auto packet = wire::decode_packet(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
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

  // One packet into buffer, with MSG_TRUNC's whole length; on the service side also the sending
  // process, as the kernel vouches for it.
  ssize_t receive(std::vector<uint8_t>& buffer, std::optional<pid_t>* sender) {
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (service_side_) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
    }
    ssize_t n = ::recvmsg(fd_, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n <= 0 || !service_side_ || (message.msg_flags & MSG_CTRUNC) != 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        *sender = credentials.pid;
      }
    }
    return n;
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

socklen_t abstract_address(const std::string& name, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name; nothing appears in the file system.
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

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
  try {
    std::thread([keep, transport] { transport->read_loop(internal::as_connection(keep.get())); }).detach();
  } catch (const std::exception&) {
    // No thread to spare (at the address-space or thread limit, which a peer can reach by opening
    // connections): this connection ends as if its peer had gone, rather than the whole process.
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
    Object connection = create_socket_connection(fd, true);
    handler(connection.get());
    start_socket_reader(connection.get());
  }
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::launch(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               const std::vector<std::string>& extra_environment) {
  uint8_t random[12];
  if (!fill_random_bytes(random)) {
    return make_error("no random bytes for the service address");
  }
  const std::string name = "pellora-xpc-" + to_lower_hex(random);
  int listener = make_seqpacket_socket();
  if (listener < 0) return make_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address;
  socklen_t length = abstract_address(name, &address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0) {
    int e = errno;
    ::close(listener);
    return make_error(std::string("listen: ") + std::strerror(e));
  }

  // Everything the child needs is prepared before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LISTEN_PID=", 11) != 0 && std::strncmp(*e, "LISTEN_FDS=", 11) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_environment.begin(), extra_environment.end());
  env.emplace_back("LISTEN_FDS=1");
  env.emplace_back("LISTEN_PID=");
  const size_t pid_slot = env.size() - 1;
  env[pid_slot].reserve(env[pid_slot].size() + 24);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Bound for closing descriptors one by one where close_range is missing.
  rlimit open_files{};
  const unsigned descriptor_end =
      ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur < 65536 ? static_cast<unsigned>(open_files.rlim_cur) : 65536u;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(listener);
    return make_error(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    // The child learns its own pid only now; the slot's capacity was reserved before the fork.
    char digits[24];
    int n = 0;
    for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    char* slot = envp[pid_slot] + std::strlen("LISTEN_PID=");
    while (n > 0) *slot++ = digits[--n];
    *slot = '\0';
    // A service starts with the signal state a service manager gives it, not the state of whichever
    // client thread launched it: nothing blocked and nothing ignored (both would survive the exec), so
    // that its wall-clock alarm ends it.
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction current;
      if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        ::sigaction(s, &default_action, nullptr);
      }
    }
    if (listener == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(listener, 3) != 3) {
      ::_exit(127);
    }
    // The service gets no descriptor of the client's but the listening socket, as from a service
    // manager: whatever the client left inheritable (a pipe, a file) stays with the client.
    if (::close_range(4, ~0U, 0) != 0) {
      for (unsigned fd = 4; fd < descriptor_end; ++fd) ::close(static_cast<int>(fd));
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(listener);
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, name));
}

Result<Object> ServiceProcess::connect() {
  int fd = make_seqpacket_socket();
  if (fd < 0) return make_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address;
  socklen_t length = abstract_address(address_, &address);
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
