// The XPC stand-in's transport between processes: one Unix-domain SOCK_SEQPACKET socket per
// connection, one packet per message (wire_format.h), and the launch convention of socket-activated
// services (the listening socket inherited as fd 3, LISTEN_FDS and LISTEN_PID).
//
// Service side: xpc_main() accepts connections and hands each one to the
// new-connection handler; the handler sets the event handler (and, usually, the peer requirement),
// then resumes or cancels it. Each connection's events arrive in order on its own serial queue. A
// peer that runs as another user never meets the requirement. A message too large for one packet of
// the transport arrives without the data value that made it so.
//
// Client side: ServiceProcess starts a service program on demand and makes connections to it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/xpc/xpc.h"

// The service runtime's main loop: takes the inherited listening socket and accepts connections on it
// forever. Each new connection gets a thread of its own, which calls the handler and then reads the
// connection's packets, so handlers of different connections may run at the same time. Never returns;
// a process started without a listening socket ends with status 78 (a configuration error).
[[noreturn]] void xpc_main(xpc_connection_handler_t handler);

// Sends a message that expects a reply and waits for it. Returns the reply (one reference owned by the
// caller), or XPC_ERROR_CONNECTION_INTERRUPTED when the peer went away first, or
// XPC_ERROR_CONNECTION_INVALID when the connection is cancelled or cannot carry the message. Must not
// be called from the connection's own queue.
xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t connection, xpc_object_t message);

// Sets the code-signing requirement that the peer of a service-side connection must satisfy, before
// the connection is resumed. Returns 0 when the requirement was taken; EINVAL when the text is not a
// requirement or the connection is not a service-side socket connection. A peer that does not satisfy
// the requirement never gets a message through: once resumed, the connection delivers only
// XPC_ERROR_CONNECTION_INVALID. Exported with C linkage so that dlsym(RTLD_DEFAULT, ...) finds it.
extern "C" int xpc_connection_set_peer_code_signing_requirement(xpc_connection_t connection,
                                                                 const char* requirement);

namespace pellora::platform::xpc {

// A service serves at most this many connections at once; one more is closed as soon as it is
// accepted. Each costs a thread with a stack of CONNECTION_THREAD_STACK_BYTES while it lives, so
// together they stay far below the address space a session needs.
inline constexpr size_t MAX_SERVICE_CONNECTIONS = 128;
inline constexpr size_t CONNECTION_THREAD_STACK_BYTES = 256 * 1024;

// The largest peer program whose signature a service checks: far above any application's main
// program, small enough to hash in a fraction of a second. A larger one is refused unread.
inline constexpr uint64_t MAX_PEER_PROGRAM_BYTES = uint64_t{256} << 20;

// The listening socket a service manager passed to this process: fd 3 when LISTEN_PID names this
// process and LISTEN_FDS is 1. Any other count is no service start: several sockets are refused as
// none is (xpc_main ends the process with status 78), since no one says which of them to serve.
std::optional<int> passed_listening_socket();

// The same, taken: clears both variables so that they are not inherited further, and checks that the
// socket is one of packets.
std::optional<int> take_listening_socket();

// Accepts connections on the listening socket forever, as xpc_main does.
[[noreturn]] void serve_connections(int listening_fd, xpc_connection_handler_t handler);

// A service program started by a client, with its listening socket.
class ServiceProcess {
 public:
  // Starts the program with a new listening socket as fd 3 (LISTEN_FDS=1, LISTEN_PID=its pid; the
  // socket's path lies in a new folder only this user can enter), the
  // given arguments, and the client's environment plus extra_environment ("NAME=value"). Of the
  // client's descriptors it keeps only standard_streams, as its standard input, output and error (a
  // service manager may connect them to a log file or a terminal); it starts with no signal blocked
  // or ignored.
  static Result<std::unique_ptr<ServiceProcess>> launch(const std::string& program,
                                                        const std::vector<std::string>& arguments = {},
                                                        const std::vector<std::string>& extra_environment = {},
                                                        std::array<int, 3> standard_streams = {0, 1, 2});
  ~ServiceProcess();  // kills the program if it still runs, and reaps it
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // A new connection to the service (one reference owned by the caller), not yet resumed.
  Result<Object> connect();

  pid_t pid() const { return pid_; }
  // The path of the service's socket, for tests that speak the wire format themselves.
  const std::string& address() const { return address_; }
  // The program's wait status once it has ended, or nullopt when it still runs after the timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  ServiceProcess(pid_t pid, std::string folder, std::string address)
      : pid_(pid), folder_(std::move(folder)), address_(std::move(address)) {}
  pid_t pid_;
  std::string folder_;   // the private folder that holds the socket; removed with it
  std::string address_;  // the socket's path
  std::optional<int> status_;
};

// xpc_connection_send_message_with_reply_sync in two halves, for a sender that keeps several messages
// in flight on one connection (each packet is copied into the socket as it is sent, so the message
// may be released at once): sends the message and returns a ticket, or 0 when the connection is not
// a socket connection or was cancelled; wait_for_reply then returns what the synchronous call would
// have (one reference owned by the caller). Each ticket is waited for once; replies of tickets not
// waited for are kept until the connection ends.
uint64_t send_message_expecting_reply(xpc_connection_t connection, xpc_object_t message);
xpc_object_t wait_for_reply(xpc_connection_t connection, uint64_t ticket);

// A connected socket as a connection object (one reference owned by the caller), not yet resumed.
// The service side reads nothing before the new-connection handler has returned.
Object create_socket_connection(int connected_fd, bool service_side);
// Starts delivering the connection's incoming packets (service side: after the handler returned).
void start_socket_reader(xpc_connection_t connection);

}  // namespace pellora::platform::xpc
