// Reader of the policy graph stream (format constants in policy_graph_format.h).
//
// The stream comes from outside the worker and is trusted in nothing: every length is checked
// against its budget before anything is read or allocated from it, every end position is computed
// with checked arithmetic, frames must come in their fixed order, each note must match its digest
// and the End frame must repeat the source count and the digest over all frames before it. The
// first failed check ends the request with one fixed message; nothing is kept or recovered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.h"
#include "base/result.h"
#include "base/sha256.h"
#include "core/graph/rebuild/policy_graph_source.h"
#include "core/graph_worker/worker_frames.h"

namespace pellora::graph_worker {

struct PolicyGraphStreamContents {
  WorkerRequestFrame request_frame;
  WorkerVocabularyFrame vocabulary_frame;
  std::vector<graph::PolicyGraphSource> sources;  // in stream order
  // SHA-256 over the header and payload of every Request, Vocabulary and Source frame, in order;
  // equal to the End frame's digest. The response envelope repeats it.
  Sha256Digest manifest_sha256{};
};

// Reads a whole stream. `bytes` is only borrowed: everything returned owns its data. On failure
// the error is the first check's message ("policy graph ..."); the underlying JSON or field
// error is never passed on.
Result<PolicyGraphStreamContents> read_policy_graph_stream(std::span<const uint8_t> bytes);

// A Source frame's content as the frame locates it, with the digest the frame declares for it.
struct SourceContent {
  std::span<const uint8_t> bytes;
  Sha256Digest digest{};
};

// A stream's frames with every check of read_policy_graph_stream in its order, except the two that
// take nearly all of a read's time and need no other frame: each content's own checks
// (check_source_content) and the manifest digest. Those are left to the caller, who may run them
// on other threads: the stream reads as read_policy_graph_stream reads it exactly when every
// located content passes, in order (else the first that fails is the stream's error), and then
// verdict_after_contents gives nothing. Everything is a view into `bytes` or owns its data; the
// sources' contents are left empty (`contents[i]` is source i's).
struct PolicyGraphFrames {
  WorkerRequestFrame request_frame;      // set once the End frame is reached
  WorkerVocabularyFrame vocabulary_frame;  // set once the End frame is reached
  std::vector<graph::PolicyGraphSource> sources;
  // Every content located, in stream order: one per source, and one more when a Source frame failed
  // after its content.
  std::vector<SourceContent> contents;
  // The first failure of the frames themselves, which comes after every content before it.
  std::optional<Error> error;
  // Once the End frame is reached with the right source count: the bytes its digest covers, and it.
  std::span<const uint8_t> manifest_frames;
  std::optional<Sha256Digest> declared_manifest;

  // True when the frames passed: the stream passes if its contents and manifest do.
  bool complete() const;
  // The stream's error once every content passed, given SHA-256 of `manifest_frames`.
  std::optional<Error> verdict_after_contents(const Sha256Digest& manifest) const;
};

// Walks the frames of `bytes`, which the result views.
PolicyGraphFrames walk_policy_graph_frames(std::span<const uint8_t> bytes);

// Decodes one Source frame payload, all but its content: the fields before the content, then the
// corrections and the frame's end. Once the frame got as far as its content, `content` holds it,
// and check_source_content of it comes before any later failure of this frame. The returned
// source's content is left empty. The uniqueness of its identifier within the stream is the
// stream reader's check, made after the payload decoded fully.
Result<graph::PolicyGraphSource> read_source_frame_fields(std::span<const uint8_t> payload,
                                                          std::optional<SourceContent>& content);

// The content's own checks, in order: valid UTF-8, then its SHA-256 equal to the declared digest.
std::optional<Error> check_source_content(const SourceContent& content);

// One u32-length-prefixed UTF-8 text of a Source frame, at most 65,536 bytes. Advances the cursor
// only on success. `field_name` stands in the messages ("policy graph {field_name} was truncated").
Result<std::string> read_prefixed_text(ByteCursor& payload, std::string_view field_name);

// The u32 correction count of a Source frame; its budget is checked by the caller.
Result<uint32_t> read_correction_count(ByteCursor& payload);

// True for "/__pellora_graph_source/" followed by two or more non-empty components other than
// "." and "..", separated by single "/", with no backslash and no zero byte anywhere.
bool validate_source_identifier(std::string_view identifier);

}  // namespace pellora::graph_worker
