// Writer of the policy graph stream (format constants in policy_graph_format.h), the other half of
// policy_graph_stream.h: what the desktop application would send, written by the stream tool, the
// client, the tests, the fuzz targets and the benchmarks.
//
// It writes what it is given and checks nothing: callers that take notes from users check them first
// (tools/pellora-graph-stream), and the tests hand it broken fields on purpose to see the reader
// refuse them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph_worker/policy_graph_format.h"

namespace pellora::graph_worker {

// A frame header: the kind, three reserved bytes and the payload length.
void append_frame_header(std::vector<uint8_t>& out, uint8_t kind, uint64_t payload_length, uint8_t reserved = 0);

// The Request frame's JSON: {"schema_version":…,"request_nonce":[…],"request":…}, with `request`
// (the text of one JSON value) copied as it stands.
std::string request_frame_json(uint64_t schema_version, const std::array<uint8_t, 16>& request_nonce,
                               std::string_view request);

// What one Source frame declares, field by field. source_frame_fields fills in the true digest,
// length and count of a note; a test may then change any of them.
struct SourceFrameFields {
  std::string_view identifier;
  Sha256Digest content_sha256{};
  uint64_t content_length = 0;
  uint32_t correction_count = 0;
  std::string_view content;
  std::span<const graph::SpeakerCorrection> corrections;
};
SourceFrameFields source_frame_fields(std::string_view identifier, std::string_view content,
                                      std::span<const graph::SpeakerCorrection> corrections);

// The Source frame payload: identifier length and identifier, digest, content length, correction
// count, content, then each correction's label and name, each text after its u32 length.
std::vector<uint8_t> source_frame_payload(const SourceFrameFields& fields);

// A stream written frame by frame: the magic first, each frame fed to the manifest digest, and the
// End frame last.
class PolicyGraphStreamWriter {
 public:
  PolicyGraphStreamWriter();

  void append_frame(uint8_t kind, std::span<const uint8_t> payload);
  void append_frame(PolicyGraphFrameKind kind, std::span<const uint8_t> payload) {
    append_frame(static_cast<uint8_t>(kind), payload);
  }

  // Appends the End frame with `source_count` and the digest over every frame so far, and returns
  // that digest. Nothing may be appended after it.
  Sha256Digest finish(uint32_t source_count);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  Sha256 manifest_;
};

}  // namespace pellora::graph_worker
