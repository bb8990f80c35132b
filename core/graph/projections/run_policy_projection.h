// The graph engine's one entry point: rebuild the in-memory index from one request's notes and run
// the requested projection on it.
#pragma once

#include <string>
#include <vector>

#include "core/graph/index/graph_error.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph/index/projection_records.h"
#include "core/graph/rebuild/source_feed.h"
#include "core/markdown/records.h"

namespace pellora::graph {

// Takes the notes (stream order), the known people, the correction revision and the request, all
// owned by the call and released when it returns. The answer's variant is always the request's.
// Refuses a limit above 10,000 or a selector longer than 4,096 bytes before any database exists (the checks
// of request_checks.h);
// every other failure of the index, its budgets or the projection comes back unchanged.
// `prepare_workers` threads help the rebuild (see rebuild_graph_index); the answer is the same.
GraphResult<PolicyProjectionResponse> run_policy_projection(std::vector<PolicyGraphSource> sources,
                                                            std::vector<markdown::EntityRef> people,
                                                            std::string correction_revision,
                                                            PolicyProjectionRequest request,
                                                            unsigned prepare_workers = 0);

// The same with the notes of `sources` (see SourceFeed).
GraphResult<PolicyProjectionResponse> run_policy_projection(SourceFeed& sources,
                                                            std::vector<markdown::EntityRef> people,
                                                            std::string correction_revision,
                                                            PolicyProjectionRequest request,
                                                            unsigned prepare_workers);

}  // namespace pellora::graph
