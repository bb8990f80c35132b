// Stands in for the graph engine in this module's test program only. Defined in the program itself,
// it is found before the engine's library is searched, so the engine's definition is never pulled in.
#include "core/graph_worker/testing/fake_projection.h"

namespace pellora::graph_worker::fake_projection {

std::vector<Call> calls;
std::function<graph::GraphResult<graph::PolicyProjectionResponse>(const Call&)> answer;

namespace {
graph::GraphResult<graph::PolicyProjectionResponse> empty_rebuild(const Call&) {
  return graph::PolicyProjectionResponse{graph::PolicyProjectionResponse::RebuildStats{}};
}
}  // namespace

void reset() {
  calls.clear();
  answer = empty_rebuild;
}

}  // namespace pellora::graph_worker::fake_projection

namespace pellora::graph {

GraphResult<PolicyProjectionResponse> run_policy_projection(std::vector<PolicyGraphSource> sources,
                                                            std::vector<markdown::EntityRef> people,
                                                            std::string correction_revision,
                                                            PolicyProjectionRequest request, unsigned) {
  namespace d = graph_worker::fake_projection;
  d::calls.push_back({std::move(sources), std::move(people), std::move(correction_revision), std::move(request)});
  return d::answer ? d::answer(d::calls.back()) : d::empty_rebuild(d::calls.back());
}

// Takes every note of the feed with its text, up to the first it does not admit, and records the
// call once the feed is complete: a stream that fails gives the engine nothing to record.
GraphResult<PolicyProjectionResponse> run_policy_projection(SourceFeed& feed, std::vector<markdown::EntityRef> people,
                                                            std::string correction_revision,
                                                            PolicyProjectionRequest request, unsigned workers) {
  std::vector<PolicyGraphSource> sources;
  for (size_t i = 0; i < feed.size(); ++i) {
    if (!feed.admit(i)) return GraphError::io("graph notes stopped arriving");
    sources.push_back(feed.note(i));
    sources.back().content = std::string(feed.content(i));
  }
  if (!feed.complete()) return GraphError::io("graph notes stopped arriving");
  return run_policy_projection(std::move(sources), std::move(people), std::move(correction_revision),
                               std::move(request), workers);
}

}  // namespace pellora::graph
