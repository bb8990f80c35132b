// The two checks the graph engine makes on a request before anything else exists, apart from the engine
// itself: run_policy_projection makes them first, and a program building requests (the application's
// tools) refuses a request by the very same rules without linking the rebuild, its threads or SQLite.
#pragma once

#include "core/graph/index/graph_error.h"
#include "core/graph/index/projection_records.h"

namespace pellora::graph {

// A limit above 10,000 fails with "graph projection result limit exceeded". Operations without a limit pass.
GraphStatus check_projection_limit(const PolicyProjectionRequest& request);

// A selector longer than 4,096 bytes, measured as given, fails with "graph entity field budget exceeded".
// Operations without a selector pass.
GraphStatus check_projection_selector(const PolicyProjectionRequest& request);

}  // namespace pellora::graph
