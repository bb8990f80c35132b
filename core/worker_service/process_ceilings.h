// The ceilings a worker puts on itself before it serves anything: no child processes, an address space
// capped at its start-up size plus ADDRESS_SPACE_HEADROOM, and a one-shot wall-clock alarm whose
// default action ends the process. Once the sandbox (sandbox.h) is in place behind them, none of them
// can be lifted again by the process.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "core/worker_service/service_params.h"

namespace pellora::worker_service {

// The malloc arenas a worker allows itself: the main arena and one more. Threads that allocate at the
// same time wait a little for each other rather than each reserving address space of its own: each
// arena reserves up to 64 MiB of the headroom, and a graph request that one thread answers close to
// its ceiling must still be answered with the request processor's pool beside it.
inline constexpr int MALLOC_ARENAS = 2;

// The task information call that measures the start-up address space: like the kernel's, it reports
// success or failure, the count of 32-bit words it filled (10 for the 64-bit basic record) and the
// virtual size in bytes.
struct TaskBasicInfo {
  bool succeeded = false;
  uint32_t count = 0;
  uint64_t virtual_size = 0;
};
using TaskBasicInfoProbe = TaskBasicInfo (*)();

// This process's own virtual size, read from /proc/self/statm.
TaskBasicInfo read_own_task_basic_info();

// Installs, in order, the no-descendants ceiling, the address-space ceiling (after measuring the
// baseline) and the wall-clock ceiling. Stops at the first failure and returns its text, which opens
// with params.subject. Irreversible: tests call it only in a child process.
Status install_process_ceilings(const WorkerServiceParams& params);

// The same with another baseline measurement, so tests can place the baseline at the overflow edge.
Status install_process_ceilings(const WorkerServiceParams& params, TaskBasicInfoProbe probe);

}  // namespace pellora::worker_service
