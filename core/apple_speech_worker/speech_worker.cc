#include "core/apple_speech_worker/speech_worker.h"

#include "core/worker_service/service_start.h"

extern "C" __attribute__((used, visibility("default"))) const char EMBEDDED_APPLE_SPEECH_WORKER_CDHASH[] =
    "PELLORA_APPLE_SPEECH_WORKER_CDHASH_V1=0000000000000000000000000000000000000000";

static_assert(sizeof(EMBEDDED_APPLE_SPEECH_WORKER_CDHASH) ==
              pellora::apple_speech_worker::EMBEDDED_APPLE_SPEECH_WORKER_CDHASH_LENGTH + 1);

namespace pellora::apple_speech_worker {

void run_xpc_service_main() { worker_service::run_worker_xpc_service(SPEECH_WORKER_PARAMS); }

}  // namespace pellora::apple_speech_worker
