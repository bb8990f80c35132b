/*
 * Plays the client side of one worker session over one connection. begin takes the 16-byte service
 * nonce from the worker's first reply; every later message carries it back, and every later reply
 * must echo it. Chunks are pipelined: send_chunk keeps up to CHUNKS_IN_FLIGHT replies unread in
 * in_flight_, and settle_oldest reads them oldest first, so a refused chunk can fail a later call.
 * finish drains that queue, sends the chunk count as its sequence, then pulls windows until the
 * announced length is reached. expect_ok applies one set of checks to every reply, and only the
 * final pull may be terminal.
 */
#include "core/worker_service/session_client.h"

#include <algorithm>
#include <string>

#include "platform/xpc/socket_transport.h"

namespace pellora::worker_service {

using platform::xpc::Object;

namespace {

// Copies a data value out of the dictionary, or gives nothing when the key is absent or holds a
// non-data value.
std::optional<std::vector<uint8_t>> data_value(xpc_object_t dictionary, const char* key) {
  size_t length = 0;
  const void* bytes = xpc_dictionary_get_data(dictionary, key, &length);
  if (bytes == nullptr) return std::nullopt;
  const auto* begin = static_cast<const uint8_t*>(bytes);
  return std::vector<uint8_t>(begin, begin + length);
}

// Checks what every reply in the middle of a session must hold.
Result<SessionReply> expect_ok(Result<SessionReply> reply, const SessionNonce& nonce, const std::string& step,
                               bool terminal) {
  // Transport failures are checked first, so a closed connection is reported as such rather than
  // as a refusal; the checks after this see a real reply.
  if (!reply.ok()) return make_error(step + ": " + reply.error());
  if (!reply->ok) return make_error(step + ": the worker refused it (it never says why)");
  // A reply without a nonce compares as different here, because an empty optional never equals a
  // vector, so it fails just like a wrong one.
  if (reply->service_nonce != std::vector<uint8_t>(nonce.begin(), nonce.end())) {
    return make_error(step + ": the reply carried another service nonce");
  }
  // Only the reply that closes the session may be terminal: a terminal reply mid-session means the
  // worker ended it early, and a non-terminal last pull means it did not end it.
  if (reply->terminal != terminal) {
    return make_error(step + (terminal ? ": the worker did not end the session" : ": the worker ended the session"));
  }
  return reply;
}

}  // namespace

Object make_session_message(std::string_view command, const std::optional<SessionNonce>& nonce) {
  Object message = Object::adopt(xpc_dictionary_create_empty());
  // The std::string copy supplies the terminating null that xpc_dictionary_set_string needs, which
  // a string_view does not promise.
  xpc_dictionary_set_string(message.get(), "command", std::string(command).c_str());
  // "begin" is built without a nonce, because the client learns the nonce only from begin's reply.
  if (nonce) xpc_dictionary_set_data(message.get(), "service_nonce", nonce->data(), nonce->size());
  return message;
}

Result<SessionReply> read_reply(xpc_object_t reply) {
  // A non-dictionary here is the error object delivered in the reply's place: an interruption
  // reads as the worker having gone away, anything else as a closed connection.
  if (xpc_get_type(reply) != XPC_TYPE_DICTIONARY) {
    return make_error(reply == XPC_ERROR_CONNECTION_INTERRUPTED ? "the worker went away" : "the connection was closed");
  }
  SessionReply out;
  // Absent keys read as false or 0, so a reply lacking "ok" counts as a refusal and one lacking
  // "length" announces 0 bytes.
  out.ok = xpc_dictionary_get_bool(reply, "ok");
  out.terminal = xpc_dictionary_get_bool(reply, "terminal");
  out.busy = xpc_dictionary_get_bool(reply, "busy");
  out.length = xpc_dictionary_get_uint64(reply, "length");
  out.data = data_value(reply, "data");
  out.service_nonce = data_value(reply, "service_nonce");
  return out;
}

Result<SessionReply> send_session_message(xpc_connection_t connection, xpc_object_t message) {
  // Blocks until the reply or an error arrives; adopt takes ownership of the returned object so it
  // is released when this returns.
  Object reply = Object::adopt(xpc_connection_send_message_with_reply_sync(connection, message));
  return read_reply(reply.get());
}

Result<StreamingSession> StreamingSession::begin(xpc_connection_t connection) {
  auto begun = send_session_message(connection, make_session_message("begin", std::nullopt).get());
  if (!begun.ok()) return make_error("begin: " + begun.error());
  // Busy is checked before the nonce, so a lost claim gets its own message rather than a nonce
  // error.
  if (begun->busy) return make_error("begin: the worker is busy with another session");
  // The nonce's length is checked before it is copied into the fixed 16-byte array, so a shorter
  // or longer nonce is refused instead of being copied.
  if (!begun->service_nonce || begun->service_nonce->size() != SessionNonce().size()) {
    return make_error("begin: the reply carried no 16-byte service nonce");
  }
  SessionNonce nonce;
  std::copy(begun->service_nonce->begin(), begun->service_nonce->end(), nonce.begin());
  // The nonce was just taken from this same reply, so this check amounts to "ok" being set and the
  // session not having ended.
  PELLORA_RETURN_IF_ERROR(expect_ok(std::move(begun), nonce, "begin", false));
  return StreamingSession(connection, nonce);
}

Status StreamingSession::send_chunk(std::vector<uint8_t>& bytes) {
  // Once CHUNKS_IN_FLIGHT (4) chunks await replies, the oldest is settled first; if it was
  // refused, this call fails before the new chunk goes out.
  if (in_flight_.size() >= CHUNKS_IN_FLIGHT) PELLORA_RETURN_IF_ERROR(settle_oldest());
  Object chunk = make_session_message("chunk", nonce_);
  xpc_dictionary_set_uint64(chunk.get(), "sequence", sequence_);
  // The data object takes the bytes over; reassigning leaves the caller with a known empty vector
  // rather than a moved-from one.
  Object data = platform::xpc::create_data_taking(std::move(bytes));
  bytes = std::vector<uint8_t>();
  xpc_dictionary_set_value(chunk.get(), "data", data.get());
  // A ticket of 0 means nothing went out. sequence_ advances only after a successful send, so the
  // numbers stay contiguous from 0.
  const uint64_t ticket = platform::xpc::send_message_expecting_reply(connection_, chunk.get());
  if (ticket == 0) return make_error("chunk " + std::to_string(sequence_) + ": the connection was closed");
  in_flight_.emplace_back(ticket, sequence_);
  ++sequence_;
  return Status::success();
}

Status StreamingSession::settle_oldest() {
  // The entry is popped before waiting, so a reply that fails here is not settled again by
  // finish's drain.
  const auto [ticket, sequence] = in_flight_.front();
  in_flight_.pop_front();
  Object reply = Object::adopt(platform::xpc::wait_for_reply(connection_, ticket));
  PELLORA_RETURN_IF_ERROR(expect_ok(read_reply(reply.get()), nonce_, "chunk " + std::to_string(sequence), false));
  return Status::success();
}

Result<std::vector<uint8_t>> StreamingSession::finish(uint64_t max_response_bytes) {
  while (!in_flight_.empty()) PELLORA_RETURN_IF_ERROR(settle_oldest());
  // The queue drained above makes a refused chunk fail under its own sequence number rather than
  // under finish; sequence_ is now the number of chunks sent, which is what finish carries.
  Object finish = make_session_message("finish", nonce_);
  xpc_dictionary_set_uint64(finish.get(), "sequence", sequence_);
  auto finished = expect_ok(send_session_message(connection_, finish.get()), nonce_, "finish", false);
  if (!finished.ok()) return std::move(finished).take_error();
  const uint64_t length = finished->length;
  // A length of 0 or one over the caller's limit fails before any pull, so an announced size never
  // drives the buffer past max_response_bytes.
  if (length == 0 || length > max_response_bytes) {
    return make_error("finish: the worker announced a response of " + std::to_string(length) + " bytes");
  }

  std::vector<uint8_t> response;
  // At most 1 MiB is reserved up front, so a large announced length is not allocated before its
  // bytes arrive; the vector grows as windows come in.
  response.reserve(std::min<uint64_t>(length, 1u << 20));
  while (response.size() < length) {
    // Every window is PULL_WINDOW_BYTES except the remainder. For a length of 61,441, the pull at
    // 0 expects 61,440 bytes and must not be terminal; the pull at 61,440 expects 1 byte and must
    // be terminal.
    const uint64_t expected = std::min<uint64_t>(PULL_WINDOW_BYTES, length - response.size());
    const bool last = response.size() + expected == length;
    Object pull = make_session_message("pull", nonce_);
    // The offset is the count of bytes received so far, which has to match the worker's cursor.
    xpc_dictionary_set_uint64(pull.get(), "offset", response.size());
    const std::string step = "pull at " + std::to_string(response.size());
    auto pulled = expect_ok(send_session_message(connection_, pull.get()), nonce_, step, last);
    if (!pulled.ok()) return std::move(pulled).take_error();
    // The window size must be exact, so a short or long window fails instead of shifting every
    // later byte of the response.
    if (!pulled->data || pulled->data->size() != expected) return make_error(step + ": the window had the wrong size");
    response.insert(response.end(), pulled->data->begin(), pulled->data->end());
  }
  return response;
}

// Whatever reply or error comes back is discarded, so abort cannot fail, even on a closed
// connection.
void StreamingSession::abort() {
  // The replies of chunks still in flight are left unread: the session is given up whatever they say.
  in_flight_.clear();
  (void)send_session_message(connection_, make_session_message("abort", nonce_).get());
}

Status send_in_chunks(std::span<const uint8_t> request, const std::function<Status(std::vector<uint8_t>&)>& send) {
  // For example, a 130,000-byte request goes out as chunks of 61,440, 61,440 and 7,120 bytes; an
  // empty request never calls send.
  for (size_t offset = 0; offset < request.size(); offset += MAX_CHUNK_BYTES) {
    const std::span<const uint8_t> window =
        request.subspan(offset, std::min<size_t>(MAX_CHUNK_BYTES, request.size() - offset));
    // Each chunk is copied into a fresh vector because the sender may take it over and leave it
    // empty.
    std::vector<uint8_t> chunk(window.begin(), window.end());
    PELLORA_RETURN_IF_ERROR(send(chunk));
  }
  return Status::success();
}

Result<std::vector<uint8_t>> run_worker_session(xpc_connection_t connection, std::span<const uint8_t> request,
                                                uint64_t max_response_bytes) {
  auto session = StreamingSession::begin(connection);
  if (!session.ok()) return std::move(session).take_error();
  // The first failing chunk's error is returned as it is, and finish is not sent.
  PELLORA_RETURN_IF_ERROR(send_in_chunks(request, [&](std::vector<uint8_t>& chunk) { return session->send_chunk(chunk); }));
  // finish reads the replies of chunks still in flight before it sends "finish".
  return session->finish(max_response_bytes);
}

}  // namespace pellora::worker_service
