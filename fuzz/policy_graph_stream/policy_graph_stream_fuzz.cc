// The policy graph stream comes whole from outside the worker: any byte string must end in a
// result or one of the reader's messages, never a crash, an overread or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/graph_worker/policy_graph_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellora::Result<pellora::graph_worker::PolicyGraphStreamContents> result =
      pellora::graph_worker::read_policy_graph_stream(std::span<const uint8_t>(data, size));
  if (result.ok()) {
    // An accepted stream always has its frames; touch what the processor would hand on.
    size_t total = result->vocabulary_frame.people.size();
    for (const auto& source : result->sources) total += source.content.size() + source.corrections.size();
    (void)total;
  }
  return 0;
}
