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
// Refuses a limit above 10,000 or a selector longer than 4,096 bytes before any database exists;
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

// The two checks run_policy_projection makes first, each alone, so that a program building requests can
// refuse one by the very same rules and tell which it broke: a limit above 10,000 fails with "graph
// projection result limit exceeded"; then a selector longer than 4,096 bytes, measured as given, with
// "graph entity field budget exceeded". Operations without a limit or a selector pass the check.
GraphStatus check_projection_limit(const PolicyProjectionRequest& request);
GraphStatus check_projection_selector(const PolicyProjectionRequest& request);

}  // namespace pellora::graph
