// The shell knows no worker, so its tests run it under params of two shapes, with the figures the two
// workers use: one whose answer is capped by the worker itself and whose request bytes are released
// as they are, and one with a response cap and zero-filled request bytes. Neither carries a processor.
#pragma once

#include <optional>

#include "core/worker_service/service_params.h"

namespace pellora::worker_service::testing {

inline constexpr WorkerServiceParams GRAPH_LIKE_PARAMS{
    .subject = "graph worker",
    .wall_clock_ceiling_secs = 45,
    .max_request_bytes = 117'440'512,
    .max_response_bytes = std::nullopt,
    .zero_fill_request = false,
};

inline constexpr WorkerServiceParams SPEECH_LIKE_PARAMS{
    .subject = "Apple Speech worker",
    .wall_clock_ceiling_secs = 180,
    .max_request_bytes = 38'404'108,
    .max_response_bytes = 4'194'304,
    .zero_fill_request = true,
};

}  // namespace pellora::worker_service::testing
