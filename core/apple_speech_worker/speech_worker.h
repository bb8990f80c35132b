// The speech worker as the service shell runs it: its shell constants with its request processor,
// its code-directory-hash slot, and the entry its program's main calls.
#pragma once

#include "core/apple_speech_worker/speech_request_processor.h"
#include "core/worker_service/service_params.h"

// Marker text followed by forty "0" digits, the width of one 20-byte code-directory hash in hex.
// Exported under this plain name so that release tooling can find it in the binary; no code of the
// worker reads it.
extern "C" const char EMBEDDED_APPLE_SPEECH_WORKER_CDHASH[];

namespace pellora::apple_speech_worker {

inline constexpr size_t EMBEDDED_APPLE_SPEECH_WORKER_CDHASH_LENGTH = 78;

// What the worker still reads once it serves: the speech framework's en-US model.
inline constexpr std::string_view SPEECH_WORKER_READABLE_PATHS[] = {"/usr/share/pocketsphinx/model/en-us"};

inline constexpr worker_service::WorkerServiceParams SPEECH_WORKER_PARAMS =
    worker_service::SPEECH_WORKER_PARAMS.with_request_processor(&process_speech_request)
        .with_readable_paths(SPEECH_WORKER_READABLE_PATHS);

// Starts the worker service shell with SPEECH_WORKER_PARAMS. Never returns: the process ends in the
// service runtime when its one session is over, by its wall-clock alarm, or with status 70 at start-up.
// Defined beside the code-directory-hash slot, so that every program with the entry carries the slot.
[[noreturn]] void run_xpc_service_main();

}  // namespace pellora::apple_speech_worker
