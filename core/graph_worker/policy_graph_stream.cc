/*
 * Checks the policy graph stream's framing in one forward walk: the header, then each frame's
 * kind, length and order, and the fields of each Source frame, collecting the request, the
 * vocabulary, the sources and views of their contents into PolicyGraphFrames. The walk leaves out
 * the two costly checks, each content's UTF-8 and SHA-256 and the manifest digest, so that a
 * caller can run them beside other work. PolicyGraphFrames::verdict_after_contents then combines
 * the manifest with the walk's own failure. read_policy_graph_stream does every check in turn on
 * one thread and gives the same first failure.
 */
#include "core/graph_worker/policy_graph_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "core/graph_worker/policy_graph_format.h"
#include "json/value.h"

namespace pellora::graph_worker {
namespace {

// The second part carries its own leading space: ("source identifier", " was truncated") gives
// "policy graph source identifier was truncated".
Error field_error(std::string_view field_name, std::string_view what) {
  std::string message = "policy graph ";
  message.append(field_name);
  message.append(what);
  return make_error(std::move(message));
}

// A view over the same bytes with no copy, so it is only good while those bytes are.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_known_kind(uint8_t kind) {
  return kind == static_cast<uint8_t>(PolicyGraphFrameKind::Request) ||
         kind == static_cast<uint8_t>(PolicyGraphFrameKind::Vocabulary) ||
         kind == static_cast<uint8_t>(PolicyGraphFrameKind::Source) || kind == END_FRAME_KIND;
}

// Notes run to megabytes and are nearly all ASCII, so ASCII is skipped eight bytes at a time. A
// multi-byte sequence never holds an ASCII byte, so the text is valid UTF-8 exactly when each maximal
// run of non-ASCII bytes is valid on its own.
bool is_valid_utf8_content(std::span<const uint8_t> bytes) {
  // The top bit of each of the eight bytes; a word with none of them set is eight ASCII bytes.
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word = 0;
      // memcpy reads the eight bytes at any alignment.
      std::memcpy(&word, p, sizeof word);
      // Some byte of this word is non-ASCII; the byte loop below finds which one.
      if ((word & HIGH_BITS) != 0) break;
      p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    // The run stops at the next ASCII byte or at the end, so it holds only non-ASCII bytes.
    const uint8_t* run_end = p;
    while (run_end < end && *run_end >= 0x80) ++run_end;
    // Each run is checked on its own: for 'a', two non-ASCII bytes, 'b', only those two bytes are
    // passed to the check.
    if (!json::is_valid_utf8(as_text(std::span<const uint8_t>(p, run_end)))) return false;
    p = run_end;
  }
  return true;
}

// Shifting by one maps End 255 to 0, Request 1 to 2, Vocabulary 2 to 3 and Source 3 to 4. Only
// known kinds reach this, because read_raw_frame checks the kind first.
uint64_t payload_budget(uint8_t kind) {
  return FRAME_PAYLOAD_BUDGETS[static_cast<uint8_t>(kind + 1) % 256];
}

}  // namespace

// Accepts "/" + root + "/" followed by at least two components, each non-empty and neither "." nor
// "..", with no backslash or NUL anywhere. "/__pellora_graph_source/b/c.d/e.md" passes with three
// components, while "/__pellora_graph_source/a" fails with one.
bool validate_source_identifier(std::string_view identifier) {
  if (identifier.find('\\') != std::string_view::npos) return false;
  if (identifier.find('\0') != std::string_view::npos) return false;
  // First piece empty: the identifier starts with "/".
  if (identifier.empty() || identifier.front() != '/') return false;
  std::string_view rest = identifier.substr(1);
  const size_t root_end = rest.find('/');
  if (rest.substr(0, root_end) != POLICY_GRAPH_SOURCE_ROOT) return false;
  // The exact root with nothing after it passes the comparison above, so it is refused here.
  if (root_end == std::string_view::npos) return false;  // no component after the root
  rest = rest.substr(root_end + 1);
  size_t components = 0;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // A trailing or doubled slash leaves an empty piece, which refuses the identifier.
    if (piece.empty() || piece == "." || piece == "..") return false;
    ++components;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return components >= 2;
}

// Reads into a copy of the cursor, so the caller's cursor moves past the field only when the
// length, the bytes and the UTF-8 check all pass.
Result<std::string> read_prefixed_text(ByteCursor& payload, std::string_view field_name) {
  ByteCursor probe = payload;
  const std::optional<uint32_t> length = probe.read_u32_le();
  if (!length) return field_error(field_name, " was truncated");
  // The cap is checked before the length is added to the position, so this reports the budget and
  // not a truncation.
  if (*length > MAX_SOURCE_TEXT_FIELD_BYTES) return field_error(field_name, " exceeded its byte budget");
  size_t end = 0;
  if (__builtin_add_overflow(probe.position(), static_cast<size_t>(*length), &end)) {
    return field_error(field_name, " length overflowed");
  }
  // position() + remaining() is the cursor's end, so this checks that the field's bytes are all
  // present before they are read.
  if (end > probe.position() + probe.remaining()) return field_error(field_name, " was truncated");
  const std::span<const uint8_t> bytes = *probe.read_bytes(*length);
  if (!json::is_valid_utf8(as_text(bytes))) return field_error(field_name, " was not UTF-8");
  payload = probe;
  return std::string(as_text(bytes));
}

// The count is not limited here; read_source_frame_fields compares it with MAX_SOURCE_CORRECTIONS.
Result<uint32_t> read_correction_count(ByteCursor& payload) {
  const std::optional<uint32_t> count = payload.read_u32_le();
  if (!count) return field_error("source correction count", " was truncated");
  return *count;
}

// Reads the fields in payload order. `content` is set as soon as the content's bytes are located,
// before the corrections are read, so a caller learns of the content even when a correction or a
// trailing byte then fails. The content's own checks are left to check_source_content.
Result<graph::PolicyGraphSource> read_source_frame_fields(std::span<const uint8_t> payload,
                                                          std::optional<SourceContent>& content) {
  ByteCursor cursor(payload);
  graph::PolicyGraphSource source;

  Result<std::string> identifier = read_prefixed_text(cursor, "source identifier");
  if (!identifier.ok()) return std::move(identifier).take_error();
  if (!validate_source_identifier(*identifier)) {
    return make_error("policy graph source identifier was invalid");
  }
  source.identifier = std::move(identifier).value();

  const std::optional<std::span<const uint8_t>> digest = cursor.read_bytes(32);
  if (!digest) return make_error("policy graph source digest was truncated");
  std::copy(digest->begin(), digest->end(), source.content_sha256.begin());

  const std::optional<uint64_t> content_length = cursor.read_u64_le();
  if (!content_length) return field_error("source content length", " was truncated");
  // Checked against the budget before any bytes are looked for, so an oversized declaration
  // reports its budget even when the frame is shorter.
  if (*content_length > MAX_SOURCE_CONTENT_BYTES) {
    return make_error("policy graph source content exceeded its byte budget");
  }

  Result<uint32_t> correction_count = read_correction_count(cursor);
  if (!correction_count.ok()) return std::move(correction_count).take_error();
  if (*correction_count > MAX_SOURCE_CORRECTIONS) {
    return make_error("policy graph correction count exceeded its budget");
  }

  // The content starts after the correction count, so its end is measured from the cursor's
  // current position within this payload and not within the stream.
  uint64_t content_end = 0;
  if (__builtin_add_overflow(static_cast<uint64_t>(cursor.position()), *content_length, &content_end)) {
    return make_error("policy graph source content length overflowed");
  }
  if (content_end > payload.size()) return make_error("policy graph source content was truncated");
  // Keeps a view into the request together with the declared digest; nothing is copied or hashed
  // here.
  content = SourceContent{*cursor.read_bytes(static_cast<size_t>(*content_length)), source.content_sha256};

  // The declared count never sizes an allocation beyond the presize; the list grows only as
  // corrections are actually present.
  source.corrections.reserve(std::min<size_t>(*correction_count, SOURCE_CORRECTION_PRESIZE));
  // Each correction is a label and then a name, and either failing stops the frame with that
  // field's message.
  for (uint32_t i = 0; i < *correction_count; ++i) {
    Result<std::string> label = read_prefixed_text(cursor, "speaker label");
    if (!label.ok()) return std::move(label).take_error();
    Result<std::string> name = read_prefixed_text(cursor, "speaker name");
    if (!name.ok()) return std::move(name).take_error();
    source.corrections.push_back(
        graph::SpeakerCorrection{std::move(label).value(), std::move(name).value()});
  }

  // Every byte of the payload must belong to a field; bytes left over after the last correction
  // refuse the frame.
  if (!cursor.at_end()) return make_error("policy graph source frame had trailing bytes");
  return source;
}

// Gives no error when the bytes are UTF-8 and hash to the digest the frame declared. This is the
// costly part of a Source frame, kept apart from the walk so that it can run on other threads.
std::optional<Error> check_source_content(const SourceContent& content) {
  // UTF-8 is checked before the digest, so content that fails both reports "not UTF-8".
  if (!is_valid_utf8_content(content.bytes)) return make_error("policy graph source content was not UTF-8");
  if (sha256_or_throw(content.bytes) != content.digest) return make_error("policy graph source digest did not match its bytes");
  return std::nullopt;
}

namespace {

// The stream's first bytes: its size within budget, the magic, and room for the first frame header.
std::optional<Error> check_stream_start(std::span<const uint8_t> bytes) {
  // The order of the checks picks the message: the size first, then a length too short for the
  // magic (an empty request reports the header as truncated), then the magic itself.
  if (bytes.size() > MAX_POLICY_GRAPH_INPUT_BYTES) {
    return make_error("policy graph input exceeded its byte budget");
  }
  if (bytes.size() < POLICY_GRAPH_STREAM_MAGIC.size()) {
    return make_error("policy graph stream header was truncated");
  }
  if (!std::equal(POLICY_GRAPH_STREAM_MAGIC.begin(), POLICY_GRAPH_STREAM_MAGIC.end(), bytes.begin())) {
    return make_error("policy graph stream header was invalid");
  }
  // 8 bytes of magic plus a 12-byte header: a stream needs at least 20 bytes to hold its first
  // frame header.
  if (bytes.size() < POLICY_GRAPH_STREAM_MAGIC.size() + FRAME_HEADER_BYTES) {
    return make_error("policy graph frame header was truncated");
  }
  return std::nullopt;
}

// One frame's header and payload, read at the cursor.
struct RawFrame {
  uint8_t kind = 0;
  // Used by take_end_frame to mark where the manifest's frames stop.
  size_t start = 0;  // offset of its header in the stream
  std::span<const uint8_t> payload;
};

// Reads the frame at the cursor, whose header the caller has made sure is there, checking the header's
// reserved bytes, kind and length against their budgets before the payload is taken.
Result<RawFrame> read_raw_frame(ByteCursor& cursor) {
  // Precondition: at least FRAME_HEADER_BYTES remain, which makes the unchecked dereferences of
  // the header reads below valid.
  RawFrame frame;
  frame.start = cursor.position();
  const std::span<const uint8_t> header = *cursor.read_bytes(FRAME_HEADER_BYTES);
  ByteCursor header_cursor(header);
  frame.kind = *header_cursor.read_u8();
  const std::span<const uint8_t> reserved = *header_cursor.read_bytes(3);
  const uint64_t payload_length = *header_cursor.read_u64_le();

  if (reserved[0] != 0 || reserved[1] != 0 || reserved[2] != 0) {
    return make_error("policy graph frame header reserved bytes were nonzero");
  }
  // The kind is checked before payload_budget, whose table has entries only for the known kinds.
  if (!is_known_kind(frame.kind)) return make_error("policy graph stream contained an unknown frame");
  if (payload_length > payload_budget(frame.kind)) {
    return make_error("policy graph frame exceeded its byte budget");
  }
  uint64_t frame_end = 0;
  // A frame's end is its start plus the 12-byte header plus its payload: a Source frame at offset
  // 8 declaring 33,554,432 bytes ends at 33,554,452.
  if (__builtin_add_overflow(static_cast<uint64_t>(frame.start), FRAME_HEADER_BYTES + payload_length, &frame_end)) {
    return make_error("policy graph input byte count overflowed");
  }
  // A frame that would run past the input cap reports the budget rather than a truncated payload.
  if (frame_end > MAX_POLICY_GRAPH_INPUT_BYTES) {
    return make_error("policy graph input exceeded its byte budget");
  }
  const std::optional<std::span<const uint8_t>> payload = cursor.read_bytes(static_cast<size_t>(payload_length));
  if (!payload) return make_error("policy graph frame payload was truncated");
  frame.payload = *payload;
  return frame;
}

// What the walk has met so far, for the order checks of the frames after it.
struct WalkState {
  std::optional<WorkerRequestFrame> request_frame;
  std::optional<WorkerVocabularyFrame> vocabulary_frame;
  // Every identifier taken so far; a second insert of the same text fails, which marks it as a
  // duplicate.
  std::set<std::string, std::less<>> seen_identifiers;
};

// The Request frame must come first: a Request, Vocabulary or Source frame already seen makes it
// duplicate or out of order.
std::optional<Error> take_request_frame(std::span<const uint8_t> payload, const PolicyGraphFrames& frames,
                                        WalkState& state) {
  if (state.request_frame || state.vocabulary_frame || !frames.sources.empty()) {
    return make_error("policy graph request frame was duplicate or out of order");
  }
  Result<WorkerRequestFrame> frame = read_request_frame(payload);
  // Whatever the request reader reported is replaced by one fixed message.
  if (!frame.ok()) return make_error("policy graph request frame was malformed");
  if (frame->schema_version != WORKER_SCHEMA_VERSION) {
    return make_error("policy graph request schema was unsupported");
  }
  state.request_frame = std::move(frame).value();
  return std::nullopt;
}

std::optional<Error> take_vocabulary_frame(std::span<const uint8_t> payload, const PolicyGraphFrames& frames,
                                           WalkState& state) {
  // The Vocabulary frame must follow the Request frame directly, before any Source frame.
  if (!state.request_frame || state.vocabulary_frame || !frames.sources.empty()) {
    return make_error("policy graph vocabulary frame was duplicate or out of order");
  }
  Result<WorkerVocabularyFrame> frame = read_vocabulary_frame(payload);
  if (!frame.ok()) return make_error("policy graph vocabulary frame was malformed");
  state.vocabulary_frame = std::move(frame).value();
  return std::nullopt;
}

// Source frames need both earlier frames. The count is checked before the payload is parsed, so
// the 4,097th Source frame fails without being read.
std::optional<Error> take_source_frame(std::span<const uint8_t> payload, PolicyGraphFrames& frames, WalkState& state) {
  if (!state.request_frame || !state.vocabulary_frame) {
    return make_error("policy graph source frame was out of order");
  }
  if (frames.sources.size() >= MAX_POLICY_GRAPH_SOURCES) {
    return make_error("policy graph source count exceeded its budget");
  }
  std::optional<SourceContent> content;
  Result<graph::PolicyGraphSource> source = read_source_frame_fields(payload, content);
  // Any later failure of this frame comes after its content check.
  if (content) frames.contents.push_back(*content);
  if (!source.ok()) return std::move(source).take_error();
  // The identifier's content is already in `contents`, so a duplicate is reported only after that
  // content has passed its checks.
  if (!state.seen_identifiers.insert(source->identifier).second) {
    return make_error("policy graph source identifier was duplicated");
  }
  frames.sources.push_back(std::move(source).value());
  return std::nullopt;
}

// The End frame closes the walk: the source count and declared manifest, the frames it covers, and no
// byte after it.
std::optional<Error> take_end_frame(std::span<const uint8_t> bytes, const RawFrame& end, const ByteCursor& cursor,
                                    PolicyGraphFrames& frames, WalkState& state) {
  // Zero Source frames are allowed, but the Request and Vocabulary frames are not optional, and
  // the payload must be exactly 36 bytes: the count (4) and the digest (32).
  if (!state.request_frame || !state.vocabulary_frame || end.payload.size() != END_FRAME_BYTES) {
    return make_error("policy graph end frame was out of order");
  }
  ByteCursor end_cursor(end.payload);
  // Both reads succeed because the payload size was checked to be exactly 36 bytes.
  const uint32_t source_count = *end_cursor.read_u32_le();
  const std::span<const uint8_t> expected = *end_cursor.read_bytes(MANIFEST_DIGEST_BYTES);
  if (source_count != frames.sources.size()) return make_error("policy graph stream manifest did not match");
  // The manifest covers every frame before this one, and frames follow each other without a gap.
  frames.manifest_frames =
      bytes.subspan(POLICY_GRAPH_STREAM_MAGIC.size(), end.start - POLICY_GRAPH_STREAM_MAGIC.size());
  frames.declared_manifest.emplace();
  std::copy(expected.begin(), expected.end(), frames.declared_manifest->begin());
  frames.request_frame = std::move(*state.request_frame);
  frames.vocabulary_frame = std::move(*state.vocabulary_frame);
  // The manifest and frames are stored before this check, so even with trailing bytes the manifest
  // is still compared first in verdict_after_contents.
  if (!cursor.at_end()) return make_error("policy graph stream had trailing bytes");
  return std::nullopt;
}

// Every check of the frames in stream order, apart from the contents' own checks and the manifest
// digest: `frames.contents` receives each located content in its turn, and the first failure after
// it is the walk's. Returns that failure, if any.
std::optional<Error> walk_frames(std::span<const uint8_t> bytes, PolicyGraphFrames& frames) {
  // The first frame header is known to fit once this passes.
  if (std::optional<Error> error = check_stream_start(bytes)) return error;
  WalkState state;
  ByteCursor cursor(bytes);
  // The magic has just been checked, so the skip stays inside the stream.
  cursor.skip(POLICY_GRAPH_STREAM_MAGIC.size());
  while (true) {
    // Room for the header is guaranteed by the checks before the loop and at its end.
    Result<RawFrame> frame = read_raw_frame(cursor);
    if (!frame.ok()) return std::move(frame).take_error();
    std::optional<Error> error;
    // read_raw_frame admits only the four known kinds, so one of these cases always runs.
    switch (static_cast<PolicyGraphFrameKind>(frame->kind)) {
      case PolicyGraphFrameKind::Request:
        error = take_request_frame(frame->payload, frames, state);
        break;
      case PolicyGraphFrameKind::Vocabulary:
        error = take_vocabulary_frame(frame->payload, frames, state);
        break;
      case PolicyGraphFrameKind::Source:
        error = take_source_frame(frame->payload, frames, state);
        break;
      case PolicyGraphFrameKind::End:
        // The End frame ends the walk whether it passes or fails; nothing after it is read as a
        // frame.
        return take_end_frame(bytes, *frame, cursor, frames, state);
    }
    if (error) return error;
    // Keeps read_raw_frame's precondition for the next pass of the loop.
    if (cursor.remaining() < FRAME_HEADER_BYTES) {
      return make_error("policy graph frame header was truncated");
    }
  }
}

}  // namespace

// On a failure, `frames` still holds everything the walk took before it, including the content of
// the frame that failed.
PolicyGraphFrames walk_policy_graph_frames(std::span<const uint8_t> bytes) {
  PolicyGraphFrames frames;
  frames.error = walk_frames(bytes, frames);
  return frames;
}

// A declared manifest that differs from the digest given is reported ahead of the walk's own
// failure. Without a declared manifest (the walk stopped before End), only the walk's failure can
// come back.
std::optional<Error> PolicyGraphFrames::verdict_after_contents(const Sha256Digest& manifest) const {
  if (declared_manifest && manifest != *declared_manifest) {
    return make_error("policy graph stream manifest did not match");
  }
  return error;
}

// The walk reached the End frame and nothing failed; the manifest and contents may still fail.
bool PolicyGraphFrames::complete() const { return !error && declared_manifest.has_value(); }

// Does every check in stream order on the caller's thread: each located content in turn, then the
// manifest, then the walk's failure. The first failure found is returned, the same one the
// threaded processor gives.
Result<PolicyGraphStreamContents> read_policy_graph_stream(std::span<const uint8_t> bytes) {
  PolicyGraphFrames frames = walk_policy_graph_frames(bytes);
  // This includes a failing frame's content, so its UTF-8 or digest failure comes back ahead of
  // that frame's field failure.
  for (const SourceContent& content : frames.contents) {
    if (std::optional<Error> failed = check_source_content(content)) return std::move(*failed);
  }
  // The frames are hashed only when an End frame declared a manifest to compare with.
  const Sha256Digest manifest = frames.declared_manifest ? sha256_or_throw(frames.manifest_frames) : Sha256Digest{};
  if (std::optional<Error> failed = frames.verdict_after_contents(manifest)) return std::move(*failed);
  // Runs only after every check has passed, when there is exactly one content for each source, and
  // copies each content's text into its source.
  for (size_t i = 0; i < frames.sources.size(); ++i) frames.sources[i].content.assign(as_text(frames.contents[i].bytes));
  return PolicyGraphStreamContents{std::move(frames.request_frame), std::move(frames.vocabulary_frame),
                                   std::move(frames.sources), manifest};
}

}  // namespace pellora::graph_worker
