#include "core/apple_speech_worker/speech_worker.h"

#include "core/worker_service/service_start.h"

namespace pellora::apple_speech_worker {

void run_xpc_service_main() { worker_service::run_worker_xpc_service(SPEECH_WORKER_PARAMS); }

}  // namespace pellora::apple_speech_worker
