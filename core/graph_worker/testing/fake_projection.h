// Test-only: the graph engine's entry point is replaced in the graph worker's tests by a double
// (testing/fake_projection.cc) that records its arguments and answers what the test sets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/graph/projections/run_policy_projection.h"

namespace pellora::graph_worker::fake_projection {

struct Call {
  std::vector<graph::PolicyGraphSource> sources;
  std::vector<markdown::EntityRef> people;
  std::string correction_revision;
  graph::PolicyProjectionRequest request;
};

// Every call the double received since the last reset().
extern std::vector<Call> calls;
// What the double answers; by default an empty RebuildStats answer.
extern std::function<graph::GraphResult<graph::PolicyProjectionResponse>(const Call&)> answer;

void reset();

}  // namespace pellora::graph_worker::fake_projection
