#include "core/apple_speech_worker/speech_worker.h"

extern "C" __attribute__((used, visibility("default"))) const char EMBEDDED_APPLE_SPEECH_WORKER_CDHASH[] =
    "PELLORA_APPLE_SPEECH_WORKER_CDHASH_V1=0000000000000000000000000000000000000000";

static_assert(sizeof(EMBEDDED_APPLE_SPEECH_WORKER_CDHASH) ==
              pellora::apple_speech_worker::EMBEDDED_APPLE_SPEECH_WORKER_CDHASH_LENGTH + 1);
