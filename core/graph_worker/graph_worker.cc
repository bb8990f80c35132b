#include "core/graph_worker/graph_worker.h"

#include "core/markdown/dates.h"
#include "core/worker_service/service_start.h"

namespace pellora::graph_worker {

// The sandbox lets the worker read no link, so the local time zone's is read first.
void run_policy_projection_xpc_service_main() {
  markdown::pin_local_time_zone_link();
  worker_service::run_worker_xpc_service(GRAPH_WORKER_PARAMS);
}

}  // namespace pellora::graph_worker
