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

// The graph worker reads no file once it serves but the time zone database, which dates without an
// offset are placed in (loaded zone by zone as notes name them).
inline constexpr std::string_view GRAPH_WORKER_READABLE_PATHS[] = {"/usr/share/zoneinfo"};

// What the graph worker does beyond the shell: size its pool by the cores it may use, and load time
// zones (the library lists the zone folders and looks at each file; where /etc/localtime leads was
// read before the sandbox, since no link is read after it).
inline constexpr worker_service::AllowedCall GRAPH_WORKER_CALLS[] = {
    worker_service::OWN_PROCESSORS,
    worker_service::OWN_PROCESSORS_BY_ID,
    worker_service::OPEN_TO_READ,
    worker_service::any(SCMP_SYS(read)),
    worker_service::any(SCMP_SYS(lseek)),
    worker_service::any(SCMP_SYS(getdents64)),
    worker_service::when(SCMP_SYS(newfstatat), worker_service::is(3, 0)),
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
    .readable_paths = GRAPH_WORKER_READABLE_PATHS,
    .allowed_calls = GRAPH_WORKER_CALLS,
};

// Starts the worker service shell with GRAPH_WORKER_PARAMS. Never returns: the process ends in the
// service runtime when its one session is over, by its wall-clock alarm, or with status 70 at start-up.
[[noreturn]] void run_policy_projection_xpc_service_main();

}  // namespace pellora::graph_worker
