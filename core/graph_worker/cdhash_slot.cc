// The graph worker's code-directory-hash slot, alone in its object file: the speech worker carries it
// too and must be able to take it without the graph engine.
#include "core/graph_worker/request_processor.h"

extern "C" __attribute__((used, visibility("default"))) const char EMBEDDED_GRAPH_WORKER_CDHASH[] =
    "PELLORA_GRAPH_WORKER_CDHASH_V1=0000000000000000000000000000000000000000";

static_assert(sizeof(EMBEDDED_GRAPH_WORKER_CDHASH) ==
              pellora::graph_worker::EMBEDDED_GRAPH_WORKER_CDHASH_LENGTH + 1);
