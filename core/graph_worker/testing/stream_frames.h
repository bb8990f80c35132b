// Test-only builders of policy graph streams over the stream writer: one small valid stream and the
// knobs to break it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_cursor.h"
#include "base/sha256.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream_writer.h"

// Cases name only the SourceSpec fields they change; g++ warns about the rest of each designated
// initializer even though they take their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellora::graph_worker::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline size_t find_text(const Bytes& haystack, std::string_view needle) {
  return static_cast<size_t>(std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
                             haystack.begin());
}

inline std::array<uint8_t, 16> test_nonce() {
  return {0, 1, 2, 255, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
}

inline std::string request_json(uint64_t schema = 2,
                                std::string_view request = R"({"operation":"rebuild_stats"})") {
  return request_frame_json(schema, test_nonce(), request);
}

inline std::string vocabulary_json() {
  return R"({"correction_revision":"rev-1","people":[{"slug":"ann","label":"Ann","aliases":["A."]}]})";
}

struct Frame {
  uint8_t kind = 0;
  Bytes payload;
};

using Correction = graph::SpeakerCorrection;

// A Source frame payload, with knobs that break one field at a time.
struct SourceSpec {
  std::string identifier = "/__pellora_graph_source/extra/x.md";
  std::string content = "---\ntitle: Extra\n---\nbody\n";
  std::vector<Correction> corrections;
  std::optional<Sha256Digest> digest;                // default: the content's digest
  std::optional<uint64_t> declared_content_length;   // default: the content's length
  std::optional<uint32_t> declared_correction_count; // default: the number of corrections
  std::optional<size_t> cut_after_identifier;        // keep only this many bytes after the identifier
  size_t cut_at_end = 0;                             // drop this many bytes from the end
  Bytes trailing;                                    // append after the last correction
};

inline Frame source_frame(const SourceSpec& source_spec) {
  SourceFrameFields fields =
      source_frame_fields(source_spec.identifier, source_spec.content, source_spec.corrections);
  if (source_spec.digest) fields.content_sha256 = *source_spec.digest;
  if (source_spec.declared_content_length) fields.content_length = *source_spec.declared_content_length;
  if (source_spec.declared_correction_count) fields.correction_count = *source_spec.declared_correction_count;
  Frame frame{3, source_frame_payload(fields)};
  Bytes& payload = frame.payload;
  payload.insert(payload.end(), source_spec.trailing.begin(), source_spec.trailing.end());
  if (source_spec.cut_after_identifier) {
    payload.resize(4 + source_spec.identifier.size() + *source_spec.cut_after_identifier);
  }
  payload.resize(payload.size() - source_spec.cut_at_end);
  return frame;
}

inline SourceSpec valid_source_a() {
  return SourceSpec{.identifier = "/__pellora_graph_source/meetings/2026-01-05 sync.md",
                    .content = "---\ntitle: Sync\ntype: meeting\n---\nSpeaker 1: hello \xc3\xa9\n",
                    .corrections = {{"Speaker 1", "Ann"}, {"Speaker 2", "Bo Li"}}};
}

inline std::vector<Frame> valid_frames() {
  return {
      Frame{1, bytes_of(request_json())},
      Frame{2, bytes_of(vocabulary_json())},
      source_frame(valid_source_a()),
      source_frame({.identifier = "/__pellora_graph_source/b/c.d/e.md", .content = ""}),
  };
}

using graph_worker::append_frame_header;

inline void write_frames(PolicyGraphStreamWriter& writer, const std::vector<Frame>& frames) {
  for (const Frame& f : frames) writer.append_frame(f.kind, f.payload);
}

// The magic and the frames, without an End frame.
inline Bytes stream_prefix(const std::vector<Frame>& frames) {
  PolicyGraphStreamWriter writer;
  write_frames(writer, frames);
  return writer.take_bytes();
}

// The frames closed by an End frame with their count (unless overridden) and manifest digest.
inline Bytes build_stream(const std::vector<Frame>& frames, std::optional<uint32_t> count = std::nullopt) {
  PolicyGraphStreamWriter writer;
  write_frames(writer, frames);
  uint32_t sources = 0;
  for (const Frame& f : frames) sources += f.kind == 3;
  writer.finish(count ? *count : sources);
  return writer.take_bytes();
}

// A vocabulary payload of exactly `size` bytes (its revision text is the padding).
inline Bytes padded_vocabulary(size_t size) {
  const std::string head = R"({"correction_revision":")";
  const std::string tail = R"(","people":[]})";
  return bytes_of(head + std::string(size - head.size() - tail.size(), 'v') + tail);
}

// A source whose payload is exactly `payload_size` bytes: the largest content, then corrections.
inline SourceSpec full_size_source(std::string identifier, size_t payload_size) {
  SourceSpec source_spec{.identifier = std::move(identifier), .content = std::string(MAX_SOURCE_CONTENT_BYTES, 'c')};
  const size_t fixed = 4 + source_spec.identifier.size() + 32 + 8 + 4 + source_spec.content.size();
  size_t rest = payload_size - fixed;
  const size_t largest = 8 + 2 * size_t{MAX_SOURCE_TEXT_FIELD_BYTES};
  const size_t count = (rest + largest - 1) / largest;
  for (size_t i = 0; i < count; ++i) {
    const size_t share = rest / (count - i);
    const size_t texts = share - 8;
    source_spec.corrections.push_back({std::string(texts / 2, 'l'), std::string(texts - texts / 2, 'n')});
    rest -= share;
  }
  return source_spec;
}

}  // namespace pellora::graph_worker::testing
