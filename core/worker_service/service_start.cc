#include "core/worker_service/service_start.h"

#include <malloc.h>

#include "base/random_bytes.h"
#include "base/sha256.h"
#include "core/worker_service/peer_acceptance.h"
#include "core/worker_service/process_ceilings.h"
#include "core/worker_service/process_exit.h"
#include "core/worker_service/sandbox.h"
#include "core/worker_service/service_nonce.h"
#include "platform/xpc/socket_transport.h"

namespace pellora::worker_service {

int system_secure_random(uint8_t* bytes, size_t count) {
  return fill_random_bytes({bytes, count}) ? 0 : -1;
}

void run_worker_xpc_service(const WorkerServiceParams& params) {
  run_worker_xpc_service(params, &system_secure_random);
}

namespace {

// The steps before the service runtime runs.
void start_worker(const WorkerServiceParams& params, SecureRandomSource random) {
  // Every thread that allocates while another does may otherwise get a malloc arena of its own, each
  // reserving 64 MiB of address space: a few connections would eat the headroom a session needs. An
  // allocator that replaces the C library's (the sanitizers') has no such arenas and refuses the call.
  (void)mallopt(M_ARENA_MAX, MALLOC_ARENAS);
  if (!install_process_ceilings(params).ok()) exit_process(EXIT_STARTUP_FAILURE);
  // OpenSSL sets up its digests once per process, on first use, and does not survive an allocation
  // that fails while it does (it crashes). Done here, such a failure is the start-up's, never a
  // session's: every peer check and note digest later finds it done.
  if (!sha256(std::span<const uint8_t>()).has_value()) exit_process(EXIT_STARTUP_FAILURE);
  if (!install_sandbox(params).ok()) exit_process(EXIT_STARTUP_FAILURE);

  ServiceNonce nonce{};
  if (random(nonce.data(), nonce.size()) != 0) exit_process(EXIT_STARTUP_FAILURE);
  if (!SERVICE_NONCE.set(nonce)) exit_process(EXIT_STARTUP_FAILURE);

  if (!set_accepted_worker_params(params)) exit_process(EXIT_STARTUP_FAILURE);
}

}  // namespace

// Every step is the start-up's only chance: whatever fails, the process ends with status 70 and tells
// nobody why, since no client is there yet to hear it. Memory that runs out in a step (the filter's
// library, a message text) is such a failure too, not an abort.
void run_worker_xpc_service(const WorkerServiceParams& params, SecureRandomSource random) {
  try {
    start_worker(params, random);
  } catch (...) {
    exit_process(EXIT_STARTUP_FAILURE);
  }
  xpc_main(&accept_peer_connection);
}

}  // namespace pellora::worker_service
