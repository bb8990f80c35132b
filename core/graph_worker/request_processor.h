// The graph worker's body as the service shell calls it at "finish", and its shell constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/worker_service/service_params.h"

namespace pellora::graph_worker {

// Reads the policy graph stream, runs the requested projection on its notes and returns the response
// envelope, or the first failure's text: a stream check's message, "SQLite error: {}" or
// "IO error: {}" around the engine's own text, or an envelope message. `request` may be empty and is
// not referenced after the call.
Result<std::vector<uint8_t>> process_policy_graph_stream(std::span<const uint8_t> request);

// The graph worker reads no file once it serves but the time zone database, which dates without an
// offset are placed in (loaded zone by zone as notes name them).
inline constexpr std::string_view GRAPH_WORKER_READABLE_PATHS[] = {"/usr/share/zoneinfo"};

inline constexpr worker_service::WorkerServiceParams GRAPH_WORKER_PARAMS{
    .subject = "graph worker",
    .wall_clock_ceiling_secs = 45,
    .max_request_bytes = MAX_POLICY_GRAPH_INPUT_BYTES,
    .max_response_bytes = std::nullopt,  // the envelope writer caps its own answer
    .zero_fill_request = false,
    .request_processor = &process_policy_graph_stream,
    .readable_paths = GRAPH_WORKER_READABLE_PATHS,
};

}  // namespace pellora::graph_worker
