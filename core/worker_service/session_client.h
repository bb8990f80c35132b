// The client half of a worker's one-session protocol, as the desktop application plays it: "begin",
// the request in numbered chunks, "finish", then the response in pulls. Shared by the graph client
// and the speech client (which play the application) and the end-to-end tests; the worker's half is session.h.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/worker_service/session.h"
#include "platform/xpc/xpc.h"

namespace pellora::worker_service {

using SessionNonce = std::array<uint8_t, 16>;

// A reply as the client reads it. Absent keys read as false, 0 or nothing.
struct SessionReply {
  bool ok = false;
  bool terminal = false;
  bool busy = false;
  uint64_t length = 0;
  std::optional<std::vector<uint8_t>> data;
  std::optional<std::vector<uint8_t>> service_nonce;  // whatever length it came with
};

// A message with "command" set and, when given, "service_nonce".
platform::xpc::Object make_session_message(std::string_view command, const std::optional<SessionNonce>& nonce);

// A reply as the client reads it, or what the error delivered in its place means.
Result<SessionReply> read_reply(xpc_object_t reply);

// Sends a message that expects a reply and reads the reply; fails when the connection delivers an
// error instead (the worker refused the connection, went away, or cancelled it).
Result<SessionReply> send_session_message(xpc_connection_t connection, xpc_object_t message);

// A session whose request is sent as it is made: begin, each chunk as it comes, then finish and the
// pulls, every reply checked as run_worker_session checks it.
class StreamingSession {
 public:
  // Sends "begin".
  static Result<StreamingSession> begin(xpc_connection_t connection);
  // Sends the bytes (1 to MAX_CHUNK_BYTES) as the next chunk, taking them over (the vector is left
  // empty) rather than copying them. Up to CHUNKS_IN_FLIGHT chunks go out before their replies are
  // read, so the worker takes one while the next travels; a refused chunk fails this call or a later
  // one (at the latest finish), named by its sequence number.
  Status send_chunk(std::vector<uint8_t>& bytes);
  // Sends "finish" and pulls the response; fails when it is longer than max_response_bytes.
  Result<std::vector<uint8_t>> finish(uint64_t max_response_bytes);
  // Gives the session up ("abort"), whatever state it is in; the reply is not looked at.
  void abort();

 private:
  StreamingSession(xpc_connection_t connection, const SessionNonce& nonce) : connection_(connection), nonce_(nonce) {}
  // Reads the oldest chunk's reply.
  Status settle_oldest();

  xpc_connection_t connection_;
  SessionNonce nonce_;
  uint64_t sequence_ = 0;
  // Tickets of the chunks sent whose replies are not read yet, oldest first, with their sequence numbers.
  std::deque<std::pair<uint64_t, uint64_t>> in_flight_;
};

// The chunks a streaming session keeps in flight: together far below what the socket's send buffer
// holds, so a send never waits on the worker's reader while the worker waits on a reply being read.
inline constexpr size_t CHUNKS_IN_FLIGHT = 4;

// Hands `request` to `send` in order, as chunks of MAX_CHUNK_BYTES (the last one shorter), each in a
// vector the sender may take over; stops at the first failure.
Status send_in_chunks(std::span<const uint8_t> request, const std::function<Status(std::vector<uint8_t>&)>& send);

// Runs a whole session on a connection: begin, chunks, finish and pulls, checking every reply
// ("ok", "terminal" only on the last pull, the same 16-byte service nonce throughout, windows of the
// expected size). Returns the response; fails with what went wrong, or when the worker announces a
// response longer than max_response_bytes.
Result<std::vector<uint8_t>> run_worker_session(xpc_connection_t connection, std::span<const uint8_t> request,
                                                uint64_t max_response_bytes);

}  // namespace pellora::worker_service
