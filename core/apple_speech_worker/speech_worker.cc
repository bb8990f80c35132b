#include "core/apple_speech_worker/speech_worker.h"

#include "core/worker_service/service_start.h"
#include "native/speech_bridge/recognition_flow.h"
#include "native/speech_bridge/result_collection.h"

namespace pellora::apple_speech_worker {

void run_xpc_service_main() {
  // Counted from here, where the wall-clock ceiling is about to start: recognition still running
  // then is given up, so the failure answer is written and pulled before the ceiling ends the
  // worker. On a normal machine the longest recording is done long before.
  static_assert(SPEECH_WORKER_PARAMS.wall_clock_ceiling_secs > RECOGNITION_ANSWER_RESERVE_SECS);
  speech_bridge::set_recognition_deadline(
      speech_bridge::monotonic_nanoseconds() +
      (SPEECH_WORKER_PARAMS.wall_clock_ceiling_secs - RECOGNITION_ANSWER_RESERVE_SECS) * 1'000'000'000ull);
  worker_service::run_worker_xpc_service(SPEECH_WORKER_PARAMS);
}

}  // namespace pellora::apple_speech_worker
