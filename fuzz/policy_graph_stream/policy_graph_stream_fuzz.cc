// Asserts: the processor fails as the stream reader does and answers the same with or without threads.
//
// In full: the processor fails exactly as the stream reader does, and answers byte for byte the same with and
// without helper threads; the stream comes whole from outside the worker, so any byte string must end in a result or
// one of the reader's messages, never a crash, an overread or an unbounded allocation.
//
// Mutations almost never keep a note's digest or the manifest right, so each input is also read a
// second time with every digest the harness can find recomputed: the frames as they stand, each
// Source frame's digest over its content and the End frame's manifest over the frames before it.
// That copy reaches the checks that come after the digests.
//
// The processor walks the frames and leaves the notes' contents and the manifest to be checked
// beside the rebuild, possibly on helper threads: it must fail exactly as the reader does, and
// answer the same with and without threads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/graph_request_processor.h"
#include "core/graph_worker/policy_graph_stream.h"

namespace {

using namespace pellora::graph_worker;

constexpr unsigned FUZZ_WORKERS = 3;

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
          write_digest(bytes, digest_at, pellora::sha256_or_throw(std::span(bytes).subspan(content_at, content_length)));
        }
      }
    } else if (kind == END_FRAME_KIND && length == END_FRAME_BYTES) {
      const size_t frames = POLICY_GRAPH_STREAM_MAGIC.size();
      write_digest(bytes, payload + MANIFEST_SOURCE_COUNT_BYTES,
                   pellora::sha256_or_throw(std::span(bytes).subspan(frames, at - frames)));
    }
    at = payload + length;
  }
}

void read(std::span<const uint8_t> stream) {
  pellora::Result<PolicyGraphStreamContents> read = read_policy_graph_stream(stream);
  const std::string single = answer_of(stream, 0);
  if (!read.ok() && single != "error: " + read.error()) __builtin_trap();
  if (answer_of(stream, FUZZ_WORKERS) != single) __builtin_trap();
}

}  // namespace

// Each processor run builds and drops a whole index (megabytes allocated and freed); under the sanitizer's
// default quarantine of 256 MiB almost every allocation lands on fresh pages. 16 MiB still holds many runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read(std::span<const uint8_t>(data, size));
  if (size < POLICY_GRAPH_STREAM_MAGIC.size()) return 0;
  std::vector<uint8_t> mended(data, data + size);
  mend_digests(mended);
  read(mended);
  return 0;
}
