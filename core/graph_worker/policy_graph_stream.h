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
#include "core/graph/policy_graph_source.h"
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

// What a stream reader tells as it goes, on the thread that reads the frames, before the stream as a
// whole has been checked: the request and vocabulary frames once both are read, then each note, in
// stream order, once its frame is read and its content has passed its checks. When the stream
// fails after all, what was told is to be thrown away.
class StreamProgress {
 public:
  virtual ~StreamProgress() = default;
  virtual void header(const WorkerRequestFrame& request, const WorkerVocabularyFrame& vocabulary) = 0;
  virtual void note(graph::PolicyGraphSource source) = 0;
  // How many notes the reader may have read but not yet told, at most.
  virtual size_t ahead() const = 0;
};

// Reads a whole stream. `bytes` is only borrowed: everything returned owns its data. On failure
// the error is the first check's message ("policy graph ..."); the underlying JSON or field
// error is never passed on. With `workers` above 0 that many threads check and copy the notes'
// contents while the frames are read; the result and the first error are the same as with none.
Result<PolicyGraphStreamContents> read_policy_graph_stream(std::span<const uint8_t> bytes, unsigned workers = 0);

// The same, telling `progress` what it has read as it goes. The notes told are moved out: the
// contents returned hold none.
Result<PolicyGraphStreamContents> read_policy_graph_stream(std::span<const uint8_t> bytes, unsigned workers,
                                                           StreamProgress& progress);

// A Source frame's content as the frame locates it, with the digest the frame declares for it.
struct SourceContent {
  std::span<const uint8_t> bytes;
  Sha256Digest digest{};
};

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
