// Asserts: any bytes read as a Vocabulary frame end in a frame or a message, never a crash.
//
// In full: any byte string read as a Vocabulary frame ends in a frame whose every text can be read, or a message,
// never a crash, an overread or unbounded recursion (the frame is JSON from outside the worker).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/graph_worker/worker_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellora::Result<pellora::graph_worker::WorkerVocabularyFrame> frame =
      pellora::graph_worker::read_vocabulary_frame(std::span<const uint8_t>(data, size));
  if (frame.ok()) {
    // Touch everything the engine would be handed.
    size_t total = frame->correction_revision.size();
    for (const auto& person : frame->people) {
      total += person.slug.size() + person.label.size();
      for (const auto& alias : person.aliases) total += alias.size();
    }
    (void)total;
  }
  return 0;
}
