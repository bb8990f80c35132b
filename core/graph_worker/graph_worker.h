// The graph worker as the service shell runs it: its shell constants with its request processor, and
// the entry its program's main calls.
#pragma once

#include <sys/mman.h>

#include <optional>
#include <string_view>

#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/worker_service/service_params.h"

namespace pellora::graph_worker {

// What the graph worker does beyond the shell: size its pool by the cores it may use. It opens and
// looks at no file once it serves: the local time zone, the one zone it places dates in, is loaded
// before the sandbox (markdown::pin_local_time_zone), so no path at all is open to it.
inline constexpr worker_service::AllowedCall GRAPH_WORKER_CALLS[] = {
    worker_service::OWN_PROCESSORS,
    worker_service::OWN_PROCESSORS_BY_ID,
    // The request's memory asks for large pages as it grows (base/growing_bytes.h): advice that
    // concerns only the worker's own private pages.
    worker_service::when(SCMP_SYS(madvise), worker_service::is(2, MADV_HUGEPAGE)),
};

inline constexpr worker_service::WorkerServiceParams GRAPH_WORKER_PARAMS{
    .subject = "graph worker",
    .wall_clock_ceiling_secs = 45,
    .max_request_bytes = MAX_POLICY_GRAPH_INPUT_BYTES,
    .max_response_bytes = std::nullopt,  // the envelope writer caps its own answer
    .zero_fill_request = false,
    .request_processor = &process_policy_graph_stream,
    .allowed_calls = GRAPH_WORKER_CALLS,
};

// Starts the worker service shell with GRAPH_WORKER_PARAMS. Never returns: the process ends in the
// service runtime when its one session is over, by its wall-clock alarm, or with status 70 at start-up.
[[noreturn]] void run_policy_projection_xpc_service_main();

}  // namespace pellora::graph_worker
