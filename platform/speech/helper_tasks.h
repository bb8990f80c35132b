// One piece of work shared between the calling thread and helper tasks of the framework's pool, each
// taking what is left of it (the analyzer's decoders work so). The work may use the caller's objects
// by reference: no helper runs it after the call has returned or thrown.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"
#include "platform/speech/task_runtime.h"

namespace pellora::platform::speech {

// How a helper is queued: Task<Status>::start, or a test's stand-in for it.
using StartHelperTask = std::function<Task<Status>(std::function<Status()>)>;

// Runs `work` on the calling thread and on up to `helpers` tasks beside it. Returns the calling
// thread's outcome, or else the first failure of a helper. A helper that cannot be started (the
// pool has no thread for it) leaves fewer helpers; any other exception on the way is rethrown. In
// every case each helper that began the work has finished it before this returns or throws, and one
// queued but not yet begun never will: helpers hold only a share of a gate that this call closes.
Status run_beside_helpers(size_t helpers, const std::function<Status()>& work,
                          const StartHelperTask& start = &Task<Status>::start);

}  // namespace pellora::platform::speech
