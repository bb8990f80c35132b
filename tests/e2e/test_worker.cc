// A worker for the end-to-end tests: the real service shell and start sequence around a trivial body.
// The request "fail" (and an empty request) fails; "size:N" answers N pattern bytes (byte i is i % 251);
// anything else is echoed.
//
//   pellora-e2e-worker [short-clock | failing-random | nonce-already-set]
//
// short-clock: a 1-second wall-clock ceiling. failing-random: the random source fails at start-up.
// nonce-already-set: the service nonce is set before the start sequence runs.
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/worker_service/service_nonce.h"
#include "core/worker_service/service_start.h"

namespace ws = pellora::worker_service;

// Bytes a test may change to alter the signed program without breaking it.
extern "C" __attribute__((used)) const char PELLORA_E2E_ALTERABLE[] = "pellora-e2e alterable bytes";

namespace {

pellora::Result<std::vector<uint8_t>> process(std::span<const uint8_t> request) {
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  if (text.empty() || text == "fail") return pellora::make_error("test worker request failed");
  if (text.rfind("size:", 0) == 0) {
    size_t size = 0;
    const auto [end, error] = std::from_chars(text.data() + 5, text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || size > (size_t{64} << 20)) {
      return pellora::make_error("test worker size is malformed");
    }
    std::vector<uint8_t> response(size);
    for (size_t i = 0; i < size; ++i) response[i] = static_cast<uint8_t>(i % 251);
    return response;
  }
  return std::vector<uint8_t>(request.begin(), request.end());
}

int failing_random(uint8_t*, size_t) { return -1; }

constexpr ws::WorkerServiceParams TEST_WORKER_PARAMS{
    .subject = "test worker",
    .wall_clock_ceiling_secs = 30,
    .max_request_bytes = 1 << 20,
    .max_response_bytes = std::nullopt,
    .zero_fill_request = false,
    .request_processor = &process,
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "short-clock") {
    ws::WorkerServiceParams params = TEST_WORKER_PARAMS;
    params.wall_clock_ceiling_secs = 1;
    ws::run_worker_xpc_service(params);
  }
  if (mode == "failing-random") ws::run_worker_xpc_service(TEST_WORKER_PARAMS, &failing_random);
  if (mode == "nonce-already-set") (void)ws::SERVICE_NONCE.set(ws::ServiceNonce{});
  ws::run_worker_xpc_service(TEST_WORKER_PARAMS);
}
