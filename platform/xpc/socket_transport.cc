#include "platform/xpc/socket_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "base/sized_thread.h"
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
  Object send_with_reply(xpc_object_t message) { return wait_reply(send_expecting_reply(message)); }

  // Sends a message expecting a reply without waiting for it; wait_reply() takes the reply (or the
  // error that stands for it) by the number returned.
  uint64_t send_expecting_reply(xpc_object_t message) {
    const uint64_t id = next_id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) {
        pending_[id] = Object::retain(end_error_);
        return id;
      }
      pending_[id];
    }
    if (!write_packet(wire::PacketKind::Message, true, id, message)) {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[id] = Object::retain(XPC_ERROR_CONNECTION_INVALID);
    }
    return id;
  }

  Object wait_reply(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return Object::retain(XPC_ERROR_CONNECTION_INVALID);
    reply_ready_.wait(lock, [&] { return it->second.has_value(); });
    Object reply = std::move(*it->second);
    pending_.erase(it);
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
      // A buffer per packet, sized to it: a connection that waits holds no packet memory. A large data
      // value stays where it was received, a view that keeps the buffer alive.
      std::shared_ptr<uint8_t[]> buffer;
      size_t size = 0;
      std::optional<pid_t> sender;
      wire::PacketGap gap;
      if (!receive(buffer, &size, &gap, &sender)) break;  // the peer went away, or the connection was cancelled
      // A service hears only from the process that connected; anything else ends the connection.
      if (service_side_ && (peer_pid_ == 0 || sender != peer_pid_)) break;
      auto packet = wire::decode_packet(std::span<const uint8_t>(buffer.get(), size), gap, buffer);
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
  bool receive(std::shared_ptr<uint8_t[]>& buffer, size_t* size, wire::PacketGap* gap, std::optional<pid_t>* sender) {
    uint8_t first;
    ssize_t length;
    // A peer that closed with packets of ours unread is reported as a reset once, ahead of the
    // packets it sent before it closed (its last answers above all): those are still read, and the
    // connection ends after them.
    bool reset_reported = false;
    do {
      length = ::recv(fd_, &first, 1, MSG_PEEK | MSG_TRUNC);
      if (length < 0 && errno == ECONNRESET && !reset_reported) {
        reset_reported = true;
        errno = EINTR;
      }
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return false;

    std::vector<iovec> pieces;
    std::vector<uint8_t> scratch;
    const size_t total = static_cast<size_t>(length);
    // Not zero-filled: the read writes every byte that is kept.
    *size = std::min(total, wire::MAX_PACKET_BYTES);
    buffer = std::shared_ptr<uint8_t[]>(new uint8_t[*size]);
    if (total <= wire::MAX_PACKET_BYTES) {
      pieces.push_back({buffer.get(), total});
    } else {
      const size_t head = wire::MAX_PACKET_BYTES - OVERSIZED_PACKET_TAIL_BYTES;
      const size_t skipped = total - wire::MAX_PACKET_BYTES;
      scratch.resize((skipped + SKIPPED_PIECES - 1) / SKIPPED_PIECES);
      pieces.push_back({buffer.get(), head});
      for (size_t left = skipped; left > 0;) {
        const size_t n = std::min(left, scratch.size());
        pieces.push_back({scratch.data(), n});
        left -= n;
      }
      pieces.push_back({buffer.get() + head, OVERSIZED_PACKET_TAIL_BYTES});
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

  // A client's packet is gathered by the kernel from the encoded bytes and the large data values where
  // they lie: a chunk is copied once on its way out, into the socket. A service sends its (small)
  // replies as one piece with send(), since its sandbox allows no sendmsg(), whose address the filter
  // could not see.
  bool write_packet(wire::PacketKind kind, bool expects_reply, uint64_t id, xpc_object_t message) {
    if (service_side_) {
      auto bytes = wire::encode_packet(kind, expects_reply, id, message);
      if (!bytes.ok()) return false;
      std::lock_guard<std::mutex> lock(send_mutex_);
      for (;;) {
        ssize_t n = ::send(fd_, bytes->data(), bytes->size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(bytes->size());
      }
    }
    auto encoded = wire::encode_packet_pieces(kind, expects_reply, id, message);
    if (!encoded.ok()) return false;
    const std::vector<uint8_t>& bytes = encoded->bytes;
    std::vector<iovec> pieces;
    size_t from = 0;
    for (const wire::EncodedPieces::Splice& splice : encoded->splices) {
      if (splice.at > from) pieces.push_back({const_cast<uint8_t*>(bytes.data()) + from, splice.at - from});
      pieces.push_back({const_cast<uint8_t*>(splice.value.data()), splice.value.size()});
      from = splice.at;
    }
    if (bytes.size() > from) pieces.push_back({const_cast<uint8_t*>(bytes.data()) + from, bytes.size() - from});
    msghdr packet{};
    packet.msg_iov = pieces.data();
    packet.msg_iovlen = pieces.size();
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &packet, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(encoded->total);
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

// The service side's live connections, each with its thread.
std::atomic<size_t> open_service_connections{0};

}  // namespace

Object create_socket_connection(int connected_fd, bool service_side) {
  // A packet must fit the send buffer whole; ask for room for the largest one rather than rely on the
  // host's default (the kernel may grant less, up to its own maximum, which is still far above a chunk).
  int send_buffer = static_cast<int>(2 * wire::MAX_PACKET_BYTES);
  ::setsockopt(connected_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  // The descriptor is the connection's from here on, also when memory runs out on the way: the transport
  // closes it when it goes, and before the transport exists this does.
  std::unique_ptr<SocketTransport> transport;
  try {
    transport = std::make_unique<SocketTransport>(connected_fd, service_side);
  } catch (...) {
    ::close(connected_fd);
    throw;
  }
  return Object::adopt(new ConnectionObject(std::move(transport)));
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

std::optional<int> passed_listening_socket() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  if (pid_text == nullptr || fds_text == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(pid_text, &end, 10);
  const bool pid_ok = errno == 0 && *pid_text != '\0' && *end == '\0' && pid == static_cast<long>(::getpid());
  errno = 0;
  long count = std::strtol(fds_text, &end, 10);
  // A service takes one socket: which of several it should serve no service manager says, and
  // serving one while the others' clients wait forever would be a failure that looks like success.
  const bool count_ok = errno == 0 && *fds_text != '\0' && *end == '\0' && count == 1;
  if (!pid_ok || !count_ok) return std::nullopt;
  return 3;
}

std::optional<int> take_listening_socket() {
  std::optional<int> fd = passed_listening_socket();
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
    // A connection that cannot be set up for want of memory is closed at once (its peer hears the end
    // of the connection), as one past the cap is; the service goes on accepting.
    bool started = false;
    try {
      Object connection = create_socket_connection(fd, true);
      SocketTransport* transport = socket_transport(connection.get());
      // The handler (with its peer checks) runs on the connection's own thread, before its reader:
      // however long one peer takes to check, the next connection is accepted and served meanwhile.
      started = start_detached_thread(CONNECTION_THREAD_STACK_BYTES, [connection, transport, handler] {
        handler(connection.get());
        transport->read_loop(internal::as_connection(connection.get()));
        open_service_connections.fetch_sub(1, std::memory_order_acq_rel);
      });
    } catch (const std::bad_alloc&) {
    }
    if (!started) open_service_connections.fetch_sub(1, std::memory_order_acq_rel);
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

namespace pellora::platform::xpc {

uint64_t send_message_expecting_reply(xpc_connection_t connection, xpc_object_t message) {
  auto* transport = socket_transport(connection);
  auto* c = internal::as_connection(connection);
  if (transport == nullptr || internal::as_dictionary(message) == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->cancelled) return 0;
  }
  return transport->send_expecting_reply(message);
}

xpc_object_t wait_for_reply(xpc_connection_t connection, uint64_t ticket) {
  auto* transport = socket_transport(connection);
  if (transport == nullptr || ticket == 0) return XPC_ERROR_CONNECTION_INVALID;
  return transport->wait_reply(ticket).release();
}

}  // namespace pellora::platform::xpc

extern "C" int xpc_connection_set_peer_code_signing_requirement(xpc_connection_t connection,
                                                                 const char* requirement) {
  auto* transport = pellora::platform::xpc::socket_transport(connection);
  if (transport == nullptr) return EINVAL;
  return transport->set_peer_requirement(requirement);
}
