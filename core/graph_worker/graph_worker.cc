#include "core/graph_worker/graph_worker.h"

#include "core/markdown/dates.h"
#include "core/worker_service/process_exit.h"
#include "core/worker_service/service_start.h"

namespace pellora::graph_worker {

// The sandbox lets the worker open no file, so the local time zone is loaded first: a step of the
// start-up, which ends as any other that fails (memory that has run out) does.
void run_policy_projection_xpc_service_main() {
  bool pinned = false;
  try {
    pinned = markdown::pin_local_time_zone();
  } catch (...) {
  }
  if (!pinned) worker_service::exit_process(worker_service::EXIT_STARTUP_FAILURE);
  worker_service::run_worker_xpc_service(GRAPH_WORKER_PARAMS);
}

}  // namespace pellora::graph_worker
