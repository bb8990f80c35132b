// The policy graph stream comes whole from outside the worker: any byte string must end in a
// result or one of the reader's messages, never a crash, an overread or an unbounded allocation.
//
// Mutations almost never keep a note's digest or the manifest right, so each input is also read a
// second time with every digest the harness can find recomputed: the frames as they stand, each
// Source frame's digest over its content and the End frame's manifest over the frames before it.
// That copy reaches the checks that come after the digests.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/base/sha256.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream.h"

namespace {

using namespace pellora::graph_worker;

uint64_t le_at(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

void write_digest(std::vector<uint8_t>& bytes, size_t at, const pellora::Sha256Digest& digest) {
  std::memcpy(bytes.data() + at, digest.data(), digest.size());
}

// Recomputes the digests of every frame that lies wholly inside the input.
void mend_digests(std::vector<uint8_t>& bytes) {
  size_t at = POLICY_GRAPH_STREAM_MAGIC.size();
  while (at <= bytes.size() && bytes.size() - at >= FRAME_HEADER_BYTES) {
    const uint8_t kind = bytes[at];
    const uint64_t length = le_at(bytes, at + 4, 8);
    const size_t payload = at + FRAME_HEADER_BYTES;
    if (length > bytes.size() - payload) return;
    if (kind == static_cast<uint8_t>(PolicyGraphFrameKind::Source) && length >= 4) {
      const uint64_t id_length = le_at(bytes, payload, 4);
      const uint64_t digest_at = payload + 4 + id_length;
      const uint64_t fixed = 4 + id_length + 32 + 8 + 4;
      if (fixed <= length) {
        const uint64_t content_length = le_at(bytes, digest_at + 32, 8);
        const uint64_t content_at = digest_at + 32 + 8 + 4;
        if (content_length <= length - fixed) {
          write_digest(bytes, digest_at, pellora::sha256(std::span(bytes).subspan(content_at, content_length)));
        }
      }
    } else if (kind == END_FRAME_KIND && length == END_FRAME_BYTES) {
      const size_t frames = POLICY_GRAPH_STREAM_MAGIC.size();
      write_digest(bytes, payload + MANIFEST_SOURCE_COUNT_BYTES,
                   pellora::sha256(std::span(bytes).subspan(frames, at - frames)));
    }
    at = payload + length;
  }
}

void read(std::span<const uint8_t> bytes) {
  pellora::Result<PolicyGraphStreamContents> result = read_policy_graph_stream(bytes);
  if (result.ok()) {
    // An accepted stream always has its frames; touch what the processor would hand on.
    size_t total = result->vocabulary_frame.people.size();
    for (const auto& source : result->sources) total += source.content.size() + source.corrections.size();
    (void)total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read(std::span<const uint8_t>(data, size));
  if (size < POLICY_GRAPH_STREAM_MAGIC.size()) return 0;
  std::vector<uint8_t> mended(data, data + size);
  mend_digests(mended);
  read(mended);
  return 0;
}
