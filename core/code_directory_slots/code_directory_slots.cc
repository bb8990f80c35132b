/*
 * Defines the two exported slot strings; `used` and default visibility keep them and their plain
 * names in the binary, and compile-time checks tie each to its declared length.
 */
#include "core/code_directory_slots/code_directory_slots.h"

extern "C" __attribute__((used, visibility("default"))) const char EMBEDDED_GRAPH_WORKER_CDHASH[] =
    "PELLORA_GRAPH_WORKER_CDHASH_V1=0000000000000000000000000000000000000000";
extern "C" __attribute__((used, visibility("default"))) const char EMBEDDED_APPLE_SPEECH_WORKER_CDHASH[] =
    "PELLORA_APPLE_SPEECH_WORKER_CDHASH_V1=0000000000000000000000000000000000000000";

// sizeof counts the terminating NUL, hence the + 1.
static_assert(sizeof(EMBEDDED_GRAPH_WORKER_CDHASH) ==
              pellora::code_directory_slots::EMBEDDED_GRAPH_WORKER_CDHASH_LENGTH + 1);
static_assert(sizeof(EMBEDDED_APPLE_SPEECH_WORKER_CDHASH) ==
              pellora::code_directory_slots::EMBEDDED_APPLE_SPEECH_WORKER_CDHASH_LENGTH + 1);
