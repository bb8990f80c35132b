// The shell's service main, which both workers' entries call with their own constants: bound the
// malloc arenas, put the process under its ceilings and its sandbox, draw and store the service nonce,
// name the worker whose sessions connections open, and hand the process to the service runtime.
// Nothing in it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/worker_service/service_params.h"

namespace pellora::worker_service {

// Fills count bytes from a secure random source; 0 on success, nonzero on failure (the bytes are then
// not to be used).
using SecureRandomSource = int (*)(uint8_t* bytes, size_t count);

// The system's secure random source, getrandom(2).
int system_secure_random(uint8_t* bytes, size_t count);

// Installs the ceilings and the sandbox, draws the nonce from the system's random source, stores it once, registers
// params for accepted connections and runs xpc_main with accept_peer_connection. Any failure before the
// service runtime runs ends the process with EXIT_STARTUP_FAILURE, silently.
[[noreturn]] void run_worker_xpc_service(const WorkerServiceParams& params);

// The same with another random source, so a test can make the draw fail.
[[noreturn]] void run_worker_xpc_service(const WorkerServiceParams& params, SecureRandomSource random);

}  // namespace pellora::worker_service
