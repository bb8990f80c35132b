// The policy graph stream comes whole from outside the worker: any byte string must end in a
// result or one of the reader's messages, never a crash, an overread or an unbounded allocation.
// The notes' contents may be checked on helper threads; the reader must then give exactly what it
// gives on one thread, and for a stream it accepts so must the whole processor.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/request_processor.h"

namespace {

constexpr unsigned FUZZ_WORKERS = 3;

bool same_sources(const pellora::graph_worker::PolicyGraphStreamContents& a,
                  const pellora::graph_worker::PolicyGraphStreamContents& b) {
  if (a.sources.size() != b.sources.size() || a.manifest_sha256 != b.manifest_sha256 ||
      a.request_frame.request_nonce != b.request_frame.request_nonce ||
      a.vocabulary_frame.people.size() != b.vocabulary_frame.people.size()) {
    return false;
  }
  for (size_t i = 0; i < a.sources.size(); ++i) {
    const auto& x = a.sources[i];
    const auto& y = b.sources[i];
    if (x.identifier != y.identifier || x.content != y.content || x.content_sha256 != y.content_sha256 ||
        x.corrections.size() != y.corrections.size()) {
      return false;
    }
    for (size_t k = 0; k < x.corrections.size(); ++k) {
      if (x.corrections[k].speaker_label != y.corrections[k].speaker_label ||
          x.corrections[k].speaker_name != y.corrections[k].speaker_name) {
        return false;
      }
    }
  }
  return true;
}

// The processor's answer or failure text, with the rebuild's elapsed milliseconds, the one part
// that may differ between two runs, set to 0.
std::string answer_of(std::span<const uint8_t> stream, unsigned workers) {
  auto answer = pellora::graph_worker::process_policy_graph_stream_with_workers(stream, workers);
  if (!answer.ok()) return "error: " + answer.error();
  std::string text(answer->begin(), answer->end());
  constexpr std::string_view KEY = "\"rebuild_ms\":";
  if (const size_t at = text.find(KEY); at != std::string::npos) {
    const size_t digits = at + KEY.size();
    const size_t end = text.find_first_not_of("0123456789", digits);
    text.replace(digits, end - digits, "0");
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stream(data, size);
  pellora::Result<pellora::graph_worker::PolicyGraphStreamContents> single =
      pellora::graph_worker::read_policy_graph_stream(stream);
  pellora::Result<pellora::graph_worker::PolicyGraphStreamContents> pooled =
      pellora::graph_worker::read_policy_graph_stream(stream, FUZZ_WORKERS);
  if (single.ok() != pooled.ok()) __builtin_trap();
  if (!single.ok()) {
    if (single.error() != pooled.error()) __builtin_trap();
    return 0;
  }
  if (!same_sources(*single, *pooled)) __builtin_trap();
  if (answer_of(stream, 0) != answer_of(stream, FUZZ_WORKERS)) __builtin_trap();
  return 0;
}
