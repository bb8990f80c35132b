// Asserts: every accepted Request frame names exactly one of the operations.
//
// In full: every accepted Request frame names exactly one of the operations; the frame is JSON from outside the
// worker, so any byte string must end in a frame or a message, never a crash or unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "core/graph_worker/worker_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellora::Result<pellora::graph_worker::WorkerRequestFrame> frame =
      pellora::graph_worker::read_request_frame(std::span<const uint8_t>(data, size));
  if (frame.ok()) {
    // Every accepted frame names exactly one of the operations.
    if (frame->request.operation.index() >= pellora::graph_worker::PROJECTION_OPERATION_TEXTS.size()) __builtin_trap();
  }
  return 0;
}
