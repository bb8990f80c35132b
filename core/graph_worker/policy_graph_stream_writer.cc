/*
 * Builds the bytes of a policy graph stream. Free functions lay out frame headers, the Request
 * frame's JSON and Source frame payloads. PolicyGraphStreamWriter appends frames after the magic
 * and feeds each frame's header and payload to a running SHA-256. Callers append frames in order
 * and then call finish once, which closes that digest and writes the End frame that carries it.
 */
#include "core/graph_worker/policy_graph_stream_writer.h"

#include "base/byte_cursor.h"
#include "json/writer.h"

#include <new>

namespace pellora::graph_worker {

namespace {

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A u32 little-endian length and then the bytes, so "ab" becomes the length bytes 2,0,0,0 followed
// by 'a','b'.
void append_prefixed_text(std::vector<uint8_t>& out, std::string_view text) {
  append_u32_le(out, static_cast<uint32_t>(text.size()));
  append_text(out, text);
}

// Returns a view over the same characters, not a copy, so the text must outlive the returned span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Writes 12 bytes: kind, a zero byte, `reserved`, another zero byte, and then the payload length
// as a u64 little-endian.
void append_frame_header(std::vector<uint8_t>& out, uint8_t kind, uint64_t payload_length, uint8_t reserved) {
  out.insert(out.end(), {kind, 0, reserved, 0});
  append_u64_le(out, payload_length);
}

std::string request_frame_json(uint64_t schema_version, const std::array<uint8_t, 16>& request_nonce,
                               std::string_view request) {
  std::string out;
  json::Writer w(&out);
  w.begin_object();
  w.key("schema_version");
  w.u64(schema_version);
  w.key("request_nonce");
  w.begin_array();
  // Each nonce byte becomes a JSON number from 0 to 255, in order.
  for (uint8_t b : request_nonce) w.u64(b);
  w.end_array();
  w.key("request");
  // Inserted unparsed, so the result is valid JSON only if `request` already is.
  w.raw(request);
  w.end_object();
  return out;
}

SourceFrameFields source_frame_fields(std::string_view identifier, std::string_view content,
                                      std::span<const graph::SpeakerCorrection> corrections) {
  // The result views `identifier`, `content` and `corrections` rather than owning them, so those
  // must outlive it. The digest is taken over the content's bytes.
  return SourceFrameFields{.identifier = identifier,
                           .content_sha256 = sha256_or_throw(bytes_of(content)),
                           .content_length = content.size(),
                           .correction_count = static_cast<uint32_t>(corrections.size()),
                           .content = content,
                           .corrections = corrections};
}

std::vector<uint8_t> source_frame_payload(const SourceFrameFields& fields) {
  std::vector<uint8_t> payload;
  append_prefixed_text(payload, fields.identifier);
  payload.insert(payload.end(), fields.content_sha256.begin(), fields.content_sha256.end());
  append_u64_le(payload, fields.content_length);
  append_u32_le(payload, fields.correction_count);
  // The content has no prefix of its own; its length is the content_length field above. With
  // identifier "a", content "hi" and no corrections, the payload is 4+1+32+8+4+2 = 51 bytes.
  append_text(payload, fields.content);
  for (const graph::SpeakerCorrection& c : fields.corrections) {
    append_prefixed_text(payload, c.speaker_label);
    append_prefixed_text(payload, c.speaker_name);
  }
  return payload;
}

PolicyGraphStreamWriter::PolicyGraphStreamWriter()
    : bytes_(POLICY_GRAPH_STREAM_MAGIC.begin(), POLICY_GRAPH_STREAM_MAGIC.end()) {}

void PolicyGraphStreamWriter::append_frame(uint8_t kind, std::span<const uint8_t> payload) {
  const size_t start = bytes_.size();
  append_frame_header(bytes_, kind, payload.size());
  // Hashes only the header just appended, which begins at `start`, and then the payload. These are
  // the same bytes, in the same order, that land in bytes_.
  manifest_.update(std::span(bytes_).subspan(start));
  manifest_.update(payload);
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
}

Sha256Digest PolicyGraphStreamWriter::finish(uint32_t source_count) {
  const std::optional<Sha256Digest> finished = manifest_.finish();
  // An empty result from the digest is reported as std::bad_alloc.
  if (!finished) throw std::bad_alloc();
  const Sha256Digest manifest = *finished;
  // The End frame is written after the digest is closed, so its own header and body are not part
  // of the digest it carries.
  append_frame_header(bytes_, END_FRAME_KIND, END_FRAME_BYTES);
  append_u32_le(bytes_, source_count);
  bytes_.insert(bytes_.end(), manifest.begin(), manifest.end());
  return manifest;
}

}  // namespace pellora::graph_worker
