// The speech worker as the service shell runs it: its shell constants with its request processor, and
// the entry its program's main calls.
#pragma once

#include <sys/resource.h>

#include "core/apple_speech_worker/speech_request_format.h"
#include "core/apple_speech_worker/speech_request_processor.h"
#include "core/worker_service/service_params.h"

namespace pellora::apple_speech_worker {

// What the worker still reads once it serves: the speech framework's en-US model.
inline constexpr std::string_view SPEECH_WORKER_READABLE_PATHS[] = {"/usr/share/pocketsphinx/model/en-us"};

// What the speech worker does beyond the shell: read its model files (and look at them first), size
// its decoders by the machine (cores, memory), time its own work and name the system in its answer.
inline constexpr worker_service::AllowedCall SPEECH_WORKER_CALLS[] = {
    worker_service::OPEN_TO_READ,
    worker_service::OPEN_TO_READ_MADE_NOFOLLOW,
    worker_service::any(SCMP_SYS(read)),
    worker_service::any(SCMP_SYS(lseek)),
    worker_service::when(SCMP_SYS(newfstatat), worker_service::is(3, 0)),
    worker_service::OWN_PROCESSORS,
    worker_service::OWN_PROCESSORS_BY_ID,
    worker_service::any(SCMP_SYS(sysinfo)),
    worker_service::when(SCMP_SYS(getrusage), worker_service::within(0, RUSAGE_THREAD)),
    worker_service::any(SCMP_SYS(uname)),
};

inline constexpr worker_service::WorkerServiceParams SPEECH_WORKER_PARAMS{
    .subject = "Apple Speech worker",
    .wall_clock_ceiling_secs = 180,
    .max_request_bytes = MAX_SPEECH_REQUEST_BYTES,
    .max_response_bytes = MAX_BRIDGE_RESPONSE_BYTES,
    .zero_fill_request = true,
    // A recording is read whole until the answer: none of it is handed back early.
    .request_processor = [](std::span<const uint8_t> request, const LetGoOfPrefix&) {
      return process_speech_request(request);
    },
    .readable_paths = SPEECH_WORKER_READABLE_PATHS,
    .allowed_calls = SPEECH_WORKER_CALLS,
};

// How long before its wall-clock ceiling the worker gives up a recognition still running, to answer
// in time: writing the answer and the client's pulls take well under a second; the rest is for a
// machine so busy that even those crawl.
inline constexpr uint64_t RECOGNITION_ANSWER_RESERVE_SECS = 30;

// Starts the worker service shell with SPEECH_WORKER_PARAMS. Never returns: the process ends in the
// service runtime when its one session is over, by its wall-clock alarm, or with status 70 at start-up.
[[noreturn]] void run_xpc_service_main();

}  // namespace pellora::apple_speech_worker
