// The one-session protocol a worker speaks with its client over one connection: "begin" claims the
// process, "chunk" messages carry the request, "finish" runs the worker's request processor, "pull"
// messages fetch the response in windows, and "abort" gives up. After the reply that ends the session
// the worker sends a barrier and exits; a worker never serves a second session.
//
// What each command meets in each state of the connection's session. From "begin" on, every message
// must carry the service nonce. "no" is a reply with "ok" false; "ends" is such a reply marked terminal,
// then the barrier and exit 0.
//
//   state       begin          chunk             finish                pull                    abort
//   Idle        claims: ok,    no                no                    no                      no
//               Receiving
//   Receiving   ends           the next one in   the next sequence:    ends                    ok, ends
//                              bounds: ok;       the processor's
//                              else ends         answer: ok, Respond-
//                                                ing; or ends
//   Processing  ends           ends              ends                  ends                    ok, ends
//   Responding  ends           ends              ends                  at the cursor: a window ok, ends
//                                                                      (the last one ends);
//                                                                      else ends
//   Finished    ends           ends              ends                  ends                    ends
//
// Besides the table: a "begin" while another connection holds the session is answered "busy", and that
// connection is cancelled at its next event; before "begin" a message that wants no reply cancels its
// connection. Once the session is claimed, a message without the right nonce gets a terminal "no" and
// the process exits with 71 after the barrier; a message with no or an unknown command, or one that wants
// no reply, exits with 71 at once (a chunk is still taken first); an error on the session's connection
// exits with 72.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/growing_bytes.h"
#include "core/worker_service/service_nonce.h"
#include "core/worker_service/service_params.h"
#include "platform/xpc/xpc.h"

namespace pellora::worker_service {

// Largest "data" of one "chunk", and of one "pull" reply.
inline constexpr uint64_t MAX_CHUNK_BYTES = 61'440;
inline constexpr uint64_t PULL_WINDOW_BYTES = 61'440;

enum class SessionCommand { Begin, Chunk, Finish, Pull, Abort };

// The command word of a message's "command" string, matched exactly; nothing for any other text,
// a missing or non-string "command", or an object that is not a dictionary.
std::optional<SessionCommand> parse_session_command(xpc_object_t message);

struct Idle {};
struct Receiving {
  uint64_t next_sequence = 0;
  // Grows without copying what it holds: a request of 100 MiB lands once.
  GrowingBytes request{0};
};
// "finish" was accepted: the request bytes have been taken out and the processor ran (or failed).
struct Processing {};
struct Responding {
  uint64_t cursor = 0;
  std::vector<uint8_t> response;
};
// The last byte was pulled, or the session was aborted.
struct Finished {};
using SessionState = std::variant<Idle, Receiving, Processing, Responding, Finished>;

enum class SessionStateKind { Idle, Receiving, Processing, Responding, Finished };
inline SessionStateKind state_kind(const SessionState& state) {
  return static_cast<SessionStateKind>(state.index());
}

// One connection's session state behind its lock. The lock breaks for good when a function run under
// it ends by an exception: the state may be half changed, so nothing may use it again.
class Session {
 public:
  explicit Session(const WorkerServiceParams& params) : params_(params) {}
  // A session dropped while receiving releases its request bytes (zero-filled first where asked).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const WorkerServiceParams& params() const { return params_; }

  // Runs fn(state) with the lock held and returns its result, or nothing without running it when the
  // lock is broken. An exception from fn breaks the lock and goes on to the caller.
  template <typename F>
  auto with_state(F&& fn) {
    using R = std::invoke_result_t<F, SessionState&>;
    std::lock_guard<std::mutex> guard(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (broken_) return false;
      run_guarded([&] { std::forward<F>(fn)(state_); });
      return true;
    } else {
      if (broken_) return std::optional<R>();
      std::optional<R> result;
      run_guarded([&] { result.emplace(std::forward<F>(fn)(state_)); });
      return result;
    }
  }

  bool broken() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return broken_;
  }

 private:
  template <typename G>
  void run_guarded(G&& body) {
    try {
      body();
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  const WorkerServiceParams params_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  SessionState state_;
};

// Set by the first "begin" that wins the claim on any connection; never cleared, so a process serves
// one session.
extern std::atomic<bool> SESSION_CLAIMED;

// What one connection's event handler holds.
struct PeerConnectionContext {
  // Set when this connection claimed the session.
  std::shared_ptr<std::atomic<bool>> accepted;
  // Set when this connection's "begin" was refused; every later event then cancels the connection.
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<Session> session;
  // The process-wide claim, SESSION_CLAIMED outside tests.
  std::atomic<bool>* session_claimed = nullptr;
  // Not owned: the context lives in the connection's own handler.
  xpc_connection_t connection = nullptr;
  ServiceNonce service_nonce{};
};

PeerConnectionContext make_peer_connection_context(xpc_connection_t connection, const WorkerServiceParams& params,
                                                   const ServiceNonce& service_nonce,
                                                   std::atomic<bool>& session_claimed = SESSION_CLAIMED);

// The connection's event handler: answers each message, cancels a connection that does not hold the
// session when it errs or was refused, and ends the process when the session ends or is violated.
void handle_peer_event(const PeerConnectionContext& context, xpc_object_t event);

// Runs one command under the session lock and returns the reply (holding "ok" and, where due,
// "length" or "data"), or a null object when no reply can be made or the lock is broken.
pellora::platform::xpc::Object apply_session_command(xpc_object_t message, Session& session);

// The reply to a message with "ok" set, or a null object when the message was sent without expecting one.
pellora::platform::xpc::Object create_ok_reply(xpc_object_t message, bool ok);

// Appends a chunk when the state is Receiving, the sequence is the next one, the chunk holds 1 to
// MAX_CHUNK_BYTES bytes, the total stays within params.max_request_bytes and the system has the memory.
// Otherwise changes nothing and returns false.
bool append_request_chunk(SessionState& state, const WorkerServiceParams& params, uint64_t sequence,
                          std::span<const uint8_t> bytes);

// Stores a processor's response when the state is Processing and the length is within 1 and
// params.max_response_bytes; the state becomes Responding. Otherwise releases the bytes and returns false.
bool store_response(SessionState& state, const WorkerServiceParams& params, std::vector<uint8_t> bytes);

// Tests only: called with a request buffer's memory (its whole reserved capacity) just before the shell
// releases it, after any zero-filling.
using RequestReleaseObserver = void (*)(const uint8_t* data, size_t capacity);
void set_request_release_observer_for_testing(RequestReleaseObserver observer);

}  // namespace pellora::worker_service
