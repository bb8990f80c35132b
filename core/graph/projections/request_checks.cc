/*
 * Runs two request checks from the operation alone: whether a carried limit exceeds
 * MAX_PROJECTION_LIMIT, and whether a carried selector is too long for an entity field. Both
 * helpers only inspect the operation variant, so neither check needs an index or a database.
 */
#include "core/graph/projections/request_checks.h"

#include <optional>
#include <string>
#include <variant>

#include "core/graph/index/budget.h"

namespace pellora::graph {
namespace {

using Request = PolicyProjectionRequest;

// The request's limit, for the operations that carry one.
std::optional<uint64_t> limit_of(const Request::Operation& operation) {
  return std::visit(
      [](const auto& op) -> std::optional<uint64_t> {
        // Any alternative with a member named limit is checked, and one without it yields nullopt
        // and passes, so new operations need no list kept in step.
        if constexpr (requires { op.limit; }) {
          return op.limit;
        } else {
          return std::nullopt;
        }
      },
      operation);
}

// The selector the request carries, if any.
const std::string* selector_of(const Request::Operation& operation) {
  if (const auto* profile = std::get_if<Request::PersonProfile>(&operation)) {
    return &profile->selector;
  }
  if (const auto* commitments = std::get_if<Request::Commitments>(&operation)) {
    // An absent Commitments selector is treated like an operation that has none.
    return commitments->selector.has_value() ? &*commitments->selector : nullptr;
  }
  return nullptr;
}

}  // namespace

GraphStatus check_projection_limit(const PolicyProjectionRequest& request) {
  if (std::optional<uint64_t> limit = limit_of(request.operation);
      limit.has_value() && *limit > MAX_PROJECTION_LIMIT) {
    return GraphError::io("graph projection result limit exceeded");
  }
  return {};
}

GraphStatus check_projection_selector(const PolicyProjectionRequest& request) {
  if (const std::string* selector = selector_of(request.operation)) {
    // The length is taken before any trimming, so blanks count toward it.
    return check_entity_field_len(selector->size());
  }
  return {};
}

}  // namespace pellora::graph
