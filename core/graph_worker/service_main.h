// The graph worker's service entry: what the program's main calls.
#pragma once

namespace pellora::graph_worker {

// Starts the worker service shell with GRAPH_WORKER_PARAMS. Never returns: the process ends in the
// service runtime when its one session is over, by its wall-clock alarm, or with status 70 at start-up.
[[noreturn]] void run_policy_projection_xpc_service_main();

}  // namespace pellora::graph_worker
