#include "core/apple_speech_worker/speech_worker.h"

#include <cstdlib>
#include <string_view>

#include "core/worker_service/service_start.h"
#include "native/speech_bridge/recognition_flow.h"
#include "native/speech_bridge/result_collection.h"

namespace pellora::apple_speech_worker {

namespace {

constexpr uint64_t RECOGNITION_SECS = SPEECH_WORKER_PARAMS.wall_clock_ceiling_secs - RECOGNITION_ANSWER_RESERVE_SECS;

// The seconds recognition is given: RECOGNITION_SECS, or fewer where PELLORA_SPEECH_DEADLINE_SECS
// asks for them (1 and up; anything else is ignored), so that tests of the whole worker on a busy
// processor meet the deadline in seconds rather than minutes. It can only come sooner.
uint64_t recognition_seconds() {
  const char* text = std::getenv("PELLORA_SPEECH_DEADLINE_SECS");
  if (text == nullptr) return RECOGNITION_SECS;
  uint64_t seconds = 0;
  for (const char c : std::string_view(text)) {
    if (c < '0' || c > '9' || seconds >= RECOGNITION_SECS) return RECOGNITION_SECS;
    seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
  }
  return seconds >= 1 && seconds < RECOGNITION_SECS ? seconds : RECOGNITION_SECS;
}

}  // namespace

void run_xpc_service_main() {
  // Counted from here, where the wall-clock ceiling is about to start: recognition still running
  // then is given up, so the failure answer is written and pulled before the ceiling ends the
  // worker. On a normal machine the longest recording is done long before.
  static_assert(SPEECH_WORKER_PARAMS.wall_clock_ceiling_secs > RECOGNITION_ANSWER_RESERVE_SECS);
  speech_bridge::set_recognition_deadline(speech_bridge::monotonic_nanoseconds() +
                                          recognition_seconds() * 1'000'000'000ull);
  worker_service::run_worker_xpc_service(SPEECH_WORKER_PARAMS);
}

}  // namespace pellora::apple_speech_worker
