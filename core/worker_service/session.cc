#include "core/worker_service/session.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/sized_thread.h"
#include "core/worker_service/process_exit.h"

namespace pellora::worker_service {

std::atomic<bool> SESSION_CLAIMED{false};

namespace {

using pellora::platform::xpc::Object;

std::atomic<RequestReleaseObserver> request_release_observer{nullptr};

// The stack a thread gets by default on Linux, which the worker bodies were written for.
constexpr size_t REQUEST_PROCESSOR_STACK_BYTES = size_t{8} << 20;

// The three places request bytes are let go (after the processor, on "abort", with the session) all
// come through here.
void release_request_bytes(GrowingBytes& bytes, bool zero_fill) {
  if (zero_fill) bytes.wipe();
  if (RequestReleaseObserver observer = request_release_observer.load(std::memory_order_acquire);
      observer != nullptr && bytes.capacity() != 0) {
    observer(bytes.data(), bytes.capacity());
  }
  bytes.release();
}

bool is_message(xpc_object_t event) {
  const char* name = xpc_type_get_name(xpc_get_type(event));
  return name != nullptr && std::string_view(name) == "dictionary";
}

// Every byte is compared whatever the first difference, so the time taken says nothing about the nonce.
bool carries_service_nonce(xpc_object_t message, const ServiceNonce& nonce) {
  size_t length = 0;
  const void* data = xpc_dictionary_get_data(message, "service_nonce", &length);
  if (data == nullptr || length != nonce.size()) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t difference = 0;
  for (size_t i = 0; i < nonce.size(); ++i) difference |= bytes[i] ^ nonce[i];
  return difference == 0;
}

void set_nonce(xpc_object_t reply, const ServiceNonce& nonce) {
  xpc_dictionary_set_data(reply, "service_nonce", nonce.data(), nonce.size());
}

// Sends a reply that carries "terminal" and the nonce.
void send_reply(const PeerConnectionContext& context, xpc_object_t reply, bool terminal) {
  xpc_dictionary_set_bool(reply, "terminal", terminal);
  set_nonce(reply, context.service_nonce);
  xpc_connection_send_message(context.connection, reply);
}

// The barrier runs on the connection's queue after the reply has been handed over, so the client
// always gets the terminal reply before the process goes.
void exit_after_barrier(const PeerConnectionContext& context, int status) {
  xpc_connection_send_barrier(context.connection, [status] { exit_process(status); });
}

void finish_session_reply(const PeerConnectionContext& context, Object reply) {
  if (!reply) exit_process(EXIT_SESSION_VIOLATION);
  bool terminal = !xpc_dictionary_get_bool(reply.get(), "ok");
  if (!terminal) {
    std::optional<bool> finished = context.session->with_state(
        [](SessionState& state) { return std::holds_alternative<Finished>(state); });
    terminal = finished.value_or(false);
  }
  send_reply(context, reply.get(), terminal);
  if (terminal) exit_after_barrier(context, EXIT_SESSION_ENDED);
}

void answer_idle(const PeerConnectionContext& context, xpc_object_t message, std::optional<SessionCommand> command) {
  if (command == SessionCommand::Begin) {
    bool unclaimed = false;
    if (context.session_claimed->compare_exchange_strong(unclaimed, true, std::memory_order_acq_rel)) {
      context.accepted->store(true, std::memory_order_release);
      finish_session_reply(context, apply_session_command(message, *context.session));
      return;
    }
    context.busy->store(true, std::memory_order_release);
    Object reply = create_ok_reply(message, false);
    if (!reply) {
      xpc_connection_cancel(context.connection);
      return;
    }
    xpc_dictionary_set_bool(reply.get(), "busy", true);
    send_reply(context, reply.get(), /*terminal=*/false);
    return;
  }
  // Before "begin" nothing is at stake: the client may still begin on this connection.
  Object reply = create_ok_reply(message, false);
  if (!reply) {
    xpc_connection_cancel(context.connection);
    return;
  }
  send_reply(context, reply.get(), /*terminal=*/false);
}

Object step(xpc_object_t message, SessionCommand command, SessionState& state, const WorkerServiceParams& params) {
  if (command == SessionCommand::Abort) {
    const bool was_finished = std::holds_alternative<Finished>(state);
    if (!was_finished) {
      if (auto* receiving = std::get_if<Receiving>(&state)) {
        release_request_bytes(receiving->request, params.zero_fill_request);
      }
      state = Finished{};
    }
    return create_ok_reply(message, !was_finished);
  }

  if (std::holds_alternative<Idle>(state) && command == SessionCommand::Begin) {
    state = Receiving{.next_sequence = 0, .request = GrowingBytes(params.max_request_bytes)};
    return create_ok_reply(message, true);
  }

  if (auto* receiving = std::get_if<Receiving>(&state)) {
    if (command == SessionCommand::Chunk) {
      size_t length = 0;
      const void* data = xpc_dictionary_get_data(message, "data", &length);
      const uint64_t sequence = xpc_dictionary_get_uint64(message, "sequence");
      const bool taken =
          data != nullptr &&
          append_request_chunk(state, params, sequence,
                               std::span<const uint8_t>(static_cast<const uint8_t*>(data), length));
      return create_ok_reply(message, taken);
    }
    if (command == SessionCommand::Finish) {
      if (xpc_dictionary_get_uint64(message, "sequence") != receiving->next_sequence) {
        return create_ok_reply(message, false);
      }
      GrowingBytes request = std::move(receiving->request);
      state = Processing{};
      bool stored = false;
      uint64_t length = 0;
      std::optional<Result<std::vector<uint8_t>>> response;
      // The connection's own thread has a small stack (idle connections must cost little), so the
      // worker body gets a thread of its own with a full one; this thread waits for it, which keeps the
      // call synchronous on the connection's queue. No thread to be had fails the request, and so does
      // a processor that throws (its memory ran out even for its own refusal): the session answers it
      // as any failed request, and the process lives on to send that answer.
      bool ran = false;
      try {
        const LetGoOfPrefix let_go = [&request, zero = params.zero_fill_request](size_t end) { request.let_go(end, zero); };
        ran = params.request_processor != nullptr && run_on_thread(REQUEST_PROCESSOR_STACK_BYTES, [&] {
                response.emplace(params.request_processor(request.bytes(), let_go));
              });
      } catch (...) {
        ran = false;
      }
      if (ran && response && response->ok()) {
        length = (*response)->size();
        stored = store_response(state, params, std::move(*response).value());
      }
      Object reply = create_ok_reply(message, stored);
      if (reply && stored) xpc_dictionary_set_uint64(reply.get(), "length", length);
      release_request_bytes(request, params.zero_fill_request);
      return reply;
    }
    return create_ok_reply(message, false);
  }

  if (auto* responding = std::get_if<Responding>(&state); responding != nullptr && command == SessionCommand::Pull) {
    Object reply = create_ok_reply(message, true);
    if (!reply) return reply;
    const uint64_t offset = xpc_dictionary_get_uint64(message, "offset");
    const uint64_t total = responding->response.size();
    if (offset != responding->cursor || offset >= total) return create_ok_reply(message, false);
    const uint64_t window = std::min<uint64_t>(PULL_WINDOW_BYTES, total - offset);
    xpc_dictionary_set_data(reply.get(), "data", responding->response.data() + offset, window);
    responding->cursor = offset + window;
    if (responding->cursor == total) state = Finished{};
    return reply;
  }

  return create_ok_reply(message, false);
}

void answer_peer_event(const PeerConnectionContext& context, xpc_object_t event);

}  // namespace

std::optional<SessionCommand> parse_session_command(xpc_object_t message) {
  if (!is_message(message)) return std::nullopt;
  const char* text = xpc_dictionary_get_string(message, "command");
  if (text == nullptr) return std::nullopt;
  const std::string_view word(text);
  if (word == "begin") return SessionCommand::Begin;
  if (word == "chunk") return SessionCommand::Chunk;
  if (word == "finish") return SessionCommand::Finish;
  if (word == "pull") return SessionCommand::Pull;
  if (word == "abort") return SessionCommand::Abort;
  return std::nullopt;
}

Object create_ok_reply(xpc_object_t message, bool ok) {
  Object reply = Object::adopt(xpc_dictionary_create_reply(message));
  if (reply) xpc_dictionary_set_bool(reply.get(), "ok", ok);
  return reply;
}

bool append_request_chunk(SessionState& state, const WorkerServiceParams& params, uint64_t sequence,
                          std::span<const uint8_t> bytes) {
  auto* receiving = std::get_if<Receiving>(&state);
  if (receiving == nullptr || sequence != receiving->next_sequence) return false;
  if (bytes.empty() || bytes.size() > MAX_CHUNK_BYTES) return false;
  const uint64_t held = receiving->request.size();
  if (held > params.max_request_bytes || bytes.size() > params.max_request_bytes - held) return false;
  if (!receiving->request.append(bytes)) return false;
  receiving->next_sequence += 1;
  return true;
}

bool store_response(SessionState& state, const WorkerServiceParams& params, std::vector<uint8_t> bytes) {
  const bool within = !bytes.empty() && (!params.max_response_bytes || bytes.size() <= *params.max_response_bytes);
  if (!std::holds_alternative<Processing>(state) || !within) return false;
  state = Responding{.cursor = 0, .response = std::move(bytes)};
  return true;
}

Session::~Session() {
  if (auto* receiving = std::get_if<Receiving>(&state_)) {
    release_request_bytes(receiving->request, params_.zero_fill_request);
  }
}

Object apply_session_command(xpc_object_t message, Session& session) {
  const std::optional<SessionCommand> command = parse_session_command(message);
  if (!command) return Object();
  std::optional<Object> reply =
      session.with_state([&](SessionState& state) { return step(message, *command, state, session.params()); });
  return reply ? std::move(*reply) : Object();
}

PeerConnectionContext make_peer_connection_context(xpc_connection_t connection, const WorkerServiceParams& params,
                                                   const ServiceNonce& service_nonce,
                                                   std::atomic<bool>& session_claimed) {
  return PeerConnectionContext{
      .accepted = std::make_shared<std::atomic<bool>>(false),
      .busy = std::make_shared<std::atomic<bool>>(false),
      .session = std::make_shared<Session>(params),
      .session_claimed = &session_claimed,
      .connection = connection,
      .service_nonce = service_nonce,
  };
}

void handle_peer_event(const PeerConnectionContext& context, xpc_object_t event) {
  // Memory that runs out while a reply is being made leaves no reply to send: the process ends as for
  // any message that cannot be answered once the session is claimed, and a connection that claimed
  // nothing is let go, rather than the exception ending the process by a signal.
  try {
    answer_peer_event(context, event);
  } catch (...) {
    if (context.accepted->load(std::memory_order_acquire)) exit_process(EXIT_SESSION_VIOLATION);
    xpc_connection_cancel(context.connection);
  }
}

namespace {

void answer_peer_event(const PeerConnectionContext& context, xpc_object_t event) {
  const bool message = is_message(event);
  const bool accepted = context.accepted->load(std::memory_order_acquire);
  const bool busy = context.busy->load(std::memory_order_acquire);
  if (!message || busy) {
    if (accepted) exit_process(EXIT_PEER_LOST);
    xpc_connection_cancel(context.connection);
    return;
  }

  const std::optional<SessionCommand> command = parse_session_command(event);
  const std::optional<SessionStateKind> kind =
      context.session->with_state([](SessionState& state) { return state_kind(state); });

  if (kind == SessionStateKind::Idle) {
    answer_idle(context, event, command);
    return;
  }

  // From "begin" on (or once the lock is broken) nothing is answered without the nonce.
  if (!carries_service_nonce(event, context.service_nonce)) {
    Object reply = create_ok_reply(event, false);
    if (!reply) exit_process(EXIT_SESSION_VIOLATION);
    send_reply(context, reply.get(), /*terminal=*/true);
    exit_after_barrier(context, EXIT_SESSION_VIOLATION);
    return;
  }
  finish_session_reply(context, apply_session_command(event, *context.session));
}

}  // namespace

void set_request_release_observer_for_testing(RequestReleaseObserver observer) {
  request_release_observer.store(observer, std::memory_order_release);
}

}  // namespace pellora::worker_service
