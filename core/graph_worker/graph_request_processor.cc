#include "core/graph_worker/graph_request_processor.h"

#include <utility>

#include "core/base/ahead_pool.h"
#include "core/graph/run_policy_projection.h"
#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/response_envelope.h"

namespace pellora::graph_worker {

Result<std::vector<uint8_t>> process_policy_graph_stream(std::span<const uint8_t> request) {
  return process_policy_graph_stream_with_workers(request, default_ahead_workers());
}

Result<std::vector<uint8_t>> process_policy_graph_stream_with_workers(std::span<const uint8_t> request,
                                                                      unsigned workers) {
  Result<PolicyGraphStreamContents> stream = read_policy_graph_stream(request, workers);
  if (!stream.ok()) return std::move(stream).take_error();
  PolicyGraphStreamContents contents = std::move(stream).value();

  // Only the nonce and the digest outlive the engine's call; everything else is handed over.
  const std::array<uint8_t, 16> request_nonce = contents.request_frame.request_nonce;
  const Sha256Digest manifest_sha256 = contents.manifest_sha256;
  graph::GraphResult<graph::PolicyProjectionResponse> answer = graph::run_policy_projection(
      std::move(contents.sources), std::move(contents.vocabulary_frame.people),
      std::move(contents.vocabulary_frame.correction_revision), std::move(contents.request_frame.request), workers);
  if (!answer.ok()) {
    const graph::GraphError& error = answer.error();
    return make_error((error.is_sqlite() ? "SQLite error: " : "IO error: ") + error.message());
  }
  return write_response_envelope(request_nonce, manifest_sha256, *answer);
}

}  // namespace pellora::graph_worker
