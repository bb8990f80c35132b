#include "core/graph_worker/graph_worker.h"

#include "core/markdown/dates.h"
#include "core/worker_service/process_exit.h"
#include "core/worker_service/service_start.h"

namespace pellora::graph_worker {

// The sandbox lets the worker open no file, so the local time zone is loaded first.
void run_policy_projection_xpc_service_main() {
  if (!markdown::pin_local_time_zone()) worker_service::exit_process(worker_service::EXIT_STARTUP_FAILURE);
  worker_service::run_worker_xpc_service(GRAPH_WORKER_PARAMS);
}

}  // namespace pellora::graph_worker
