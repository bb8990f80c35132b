// What makes the one worker service shell into a particular worker (each worker module defines its own
// params from its own format constants), the contract of the worker body the shell calls, and the exit
// statuses of a worker process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/growing_bytes.h"
#include "base/result.h"
#include "core/worker_service/allowed_calls.h"

namespace pellora::worker_service {

// The message a request processor fails with. The shell drops it unread and answers "ok" false; it
// never reaches the peer, a log or standard error.
using WorkerErrorText = pellora::Error;

// The worker body, called once per session at "finish" with every chunk's bytes in sequence order (the
// view may be empty). It runs on the connection's queue with the session lock held and may take as long
// as it needs: only the wall-clock ceiling bounds it. It must not keep the view after it returns: the
// shell releases those bytes (zero-filled first where the worker asks for it) right after the call.
// A processor that has finished with the front of the request may hand its memory back before then
// through `let_go` (zero-filled first alike); those bytes read as zeros afterwards.
using RequestProcessor = Result<std::vector<uint8_t>> (*)(std::span<const uint8_t> request,
                                                          const LetGoOfPrefix& let_go);

// Fails every request. Params carry it until a worker puts its own processor in, so that a forgotten
// processor answers "ok" false instead of crashing.
Result<std::vector<uint8_t>> unwired_request_processor(std::span<const uint8_t> request, const LetGoOfPrefix& let_go);

struct WorkerServiceParams {
  // Opening words of the ceiling messages.
  std::string_view subject;
  // One-shot real-time alarm counted from start-up.
  uint32_t wall_clock_ceiling_secs;
  // Largest sum of chunk bytes one session may send.
  uint64_t max_request_bytes;
  // Largest response the shell stores and serves; none means any length. The least is always 1 byte.
  std::optional<uint64_t> max_response_bytes;
  // Whether request bytes are overwritten with zeros before their memory is released.
  bool zero_fill_request;
  RequestProcessor request_processor = &unwired_request_processor;
  // Files and folders (with everything below them) the worker still reads once it serves; the
  // sandbox leaves it nothing else to open. Libraries it loads at start-up need no place here.
  std::span<const std::string_view> readable_paths = {};
  // The system calls the request processor makes beyond the shell's own, with their argument tests
  // (allowed_calls.h); the sandbox refuses every other.
  std::span<const AllowedCall> allowed_calls = {};

  // The same constants with another processor.
  constexpr WorkerServiceParams with_request_processor(RequestProcessor processor) const {
    WorkerServiceParams params = *this;
    params.request_processor = processor;
    return params;
  }
};

// Added to the start-up address-space size to form the address-space ceiling.
inline constexpr uint64_t ADDRESS_SPACE_HEADROOM = uint64_t{1} << 30;

// Exit statuses of a worker process. Every exit is immediate: no clean-up handlers, nothing flushed.
// After a terminal reply has been sent and the connection's barrier has run.
inline constexpr int EXIT_SESSION_ENDED = 0;
// A ceiling could not be installed, the random source failed, or the nonce cell was already set.
inline constexpr int EXIT_STARTUP_FAILURE = 70;
// After "begin": a message without the right service nonce, or one for which no reply could be made.
inline constexpr int EXIT_SESSION_VIOLATION = 71;
// The connection holding the session delivered something that is not a message (error, peer gone).
inline constexpr int EXIT_PEER_LOST = 72;

}  // namespace pellora::worker_service
