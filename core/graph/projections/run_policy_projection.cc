/*
 * Runs one request end to end. It checks the request, opens a bounded graph connection, rebuilds
 * the index from the notes, then dispatches to the projection the operation names. The vector
 * overload only wraps the notes in ListedSources and defers to the SourceFeed overload, which
 * holds every step. The rebuild runs under a corpus budget whose deadline also cuts off later
 * queries through the progress handler, while the projection gets a deadline taken after the
 * rebuild. dispatch maps each request alternative to the response alternative of the same kind,
 * wrapping the projection's value or passing its error on.
 */
#include "core/graph/projections/run_policy_projection.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/graph/projections/boost_phrases.h"
#include "core/graph/index/budget.h"
#include "core/graph/index/index.h"
#include "core/graph/projections/people_projection.h"
#include "core/graph/projections/person_projection.h"
#include "core/graph/projections/request_checks.h"
#include "core/graph/rebuild/rebuild.h"

namespace pellora::graph {
namespace {

using Request = PolicyProjectionRequest;
using Response = PolicyProjectionResponse;

// Merges several lambdas into one visitor for std::visit; the deduction guide lets them be passed
// without naming their types.
template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <typename... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;

// Only these requests make the rebuild compute alias statistics. All others skip that pass, and
// with it the alias candidate budget.
bool wants_alias_stats(const Request& request) {
  if (std::holds_alternative<Request::RebuildStats>(request.operation)) return true;
  if (const auto* people = std::get_if<Request::People>(&request.operation)) {
    return people->include_stats;
  }
  return false;
}

// Wraps a projection's value in the answer's variant, or passes its error on.
template <typename Variant, typename T>
GraphResult<Response> answer(GraphResult<T> result) {
  if (!result.ok()) return std::move(result).take_error();
  return Response{Variant{std::move(result).value()}};
}

GraphResult<Response> dispatch(GraphIndex& index, const Request& request, RebuildStats stats,
                               MonotonicInstant deadline) {
  return std::visit(
      Overloaded{
          [&](const Request::RebuildStats&) -> GraphResult<Response> {
            return Response{Response::RebuildStats{std::move(stats)}};
          },
          [&](const Request::People& op) -> GraphResult<Response> {
            std::optional<RebuildStats> passed;
            // Stats are passed on only when asked for, matching wants_alias_stats, which computed
            // alias statistics only then.
            if (op.include_stats) passed = std::move(stats);
            return answer<Response::People>(project_people(
                index, op.limit, op.include_commitments, std::move(passed), deadline));
          },
          [&](const Request::RelationshipMap& op) -> GraphResult<Response> {
            return answer<Response::RelationshipMap>(
                rank_people(index, deadline, PeopleRankMode::kRelationshipMap, op.limit));
          },
          [&](const Request::RelationshipContext& op) -> GraphResult<Response> {
            GraphResult<PeopleProjection> people =
                project_people(index, op.limit, true, std::nullopt, deadline);
            if (!people.ok()) return std::move(people).take_error();
            return Response{Response::RelationshipContext{RelationshipContextProjection{
                std::move(people->people), std::move(people->commitments)}}};
          },
          [&](const Request::PersonProfile& op) -> GraphResult<Response> {
            return answer<Response::PersonProfile>(
                project_person_profile(index, op.selector, deadline));
          },
          [&](const Request::Commitments& op) -> GraphResult<Response> {
            return answer<Response::Commitments>(
                project_commitments(index, op.selector, op.limit, deadline));
          },
          [&](const Request::LosingTouch& op) -> GraphResult<Response> {
            return answer<Response::LosingTouch>(
                rank_people(index, deadline, PeopleRankMode::kLosingTouch, op.limit));
          },
          [&](const Request::ParakeetBoostPhrases& op) -> GraphResult<Response> {
            return answer<Response::ParakeetBoostPhrases>(
                project_boost_phrases(index, op.limit, deadline));
          },
      },
      request.operation);
}

}  // namespace

GraphResult<PolicyProjectionResponse> run_policy_projection(std::vector<PolicyGraphSource> sources,
                                                            std::vector<markdown::EntityRef> people,
                                                            std::string correction_revision,
                                                            PolicyProjectionRequest request,
                                                            unsigned prepare_workers) {
  ListedSources listed(std::move(sources));
  return run_policy_projection(listed, std::move(people), std::move(correction_revision), std::move(request),
                               prepare_workers);
}

GraphResult<PolicyProjectionResponse> run_policy_projection(SourceFeed& sources,
                                                            std::vector<markdown::EntityRef> people,
                                                            std::string correction_revision,
                                                            PolicyProjectionRequest request,
                                                            unsigned prepare_workers) {
  // Checked before anything else exists: the limit first, then the selector as given.
  if (GraphStatus checked = check_projection_limit(request); !checked.ok()) return std::move(checked).take_error();
  if (GraphStatus checked = check_projection_selector(request); !checked.ok()) return std::move(checked).take_error();
  // Opened only after both checks pass, so a refused request creates no database.
  GraphResult<GraphIndex> index = open_bounded_graph_connection();
  if (!index.ok()) return std::move(index).take_error();
  const CorpusBudget budget = new_corpus_budget();
  // Stays installed for the life of the connection: projection queries are cut off at the
  // rebuild's deadline too.
  install_graph_progress_handler(*index, budget.deadline);

  // Filled by the rebuild; nothing in this function reads them afterwards.
  ProjectionCounters counters;
  const RebuildVocabulary vocabulary{std::move(people), std::move(correction_revision)};
  // wants_alias_stats decides whether alias statistics are computed, so a request that does not
  // want them cannot fail on the alias candidate budget.
  GraphResult<RebuildStats> stats = rebuild_graph_index(
      *index, sources, vocabulary, budget, counters, wants_alias_stats(request), prepare_workers);
  if (!stats.ok()) return std::move(stats).take_error();

  // Taken after the rebuild, so a slow rebuild leaves the projection its own full time; the
  // rebuild's deadline still applies through the progress handler.
  const MonotonicInstant projection_deadline = deadline_from_now();
  // The index is closed and discarded on return; the answer owns everything it holds.
  return dispatch(*index, request, std::move(stats).value(), projection_deadline);
}

}  // namespace pellora::graph
