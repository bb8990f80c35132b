/*
 * Supplies the default processor, which fails every request until a worker puts its own in.
 */
#include "core/worker_service/service_params.h"

namespace pellora::worker_service {

Result<std::vector<uint8_t>> unwired_request_processor(std::span<const uint8_t>, const LetGoOfPrefix&) {
  return make_error("worker request processor is not wired in");
}

}  // namespace pellora::worker_service
