#include "core/graph_worker/graph_worker.h"

#include "core/worker_service/service_start.h"

namespace pellora::graph_worker {

void run_policy_projection_xpc_service_main() { worker_service::run_worker_xpc_service(GRAPH_WORKER_PARAMS); }

}  // namespace pellora::graph_worker
