// Builds the policy graph stream the desktop application sends to the graph worker: the Request and
// Vocabulary frames, one Source frame per note (with its digest and speaker corrections) and the End
// frame with the manifest. Used by the stream tool, the client and the end-to-end tests.
//
// Everything the worker would refuse is refused here first, with a message that names the culprit,
// so a user learns why instead of seeing the worker's bare "ok" false.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "core/graph/rebuild/policy_graph_source.h"

namespace pellora::tools {

using RequestNonce = std::array<uint8_t, 16>;

// One note as it travels: its source identifier and its whole text.
struct NoteFile {
  std::string identifier;
  std::string content;
};

// Speaker corrections by note identifier.
using CorrectionsByNote = std::map<std::string, std::vector<graph::SpeakerCorrection>, std::less<>>;

struct StreamSpec {
  // The projection request: the JSON value of the Request frame's "request".
  std::string request_json;
  // The Vocabulary frame's JSON; none sends an empty revision and no people.
  std::optional<std::string> vocabulary_json;
  std::vector<NoteFile> notes;  // in stream order
  CorrectionsByNote corrections;
  RequestNonce request_nonce{};
};

struct BuiltStream {
  std::vector<uint8_t> bytes;
  RequestNonce request_nonce{};
  // What the End frame carries and the response envelope must repeat.
  Sha256Digest manifest_sha256{};
};

// The identifier of a note at `relative_path` (with "/" separators) below the notes folder.
std::string source_identifier_for(std::string_view relative_path);

// The notes list_notes_folder lists, each read whole. Fails as that listing fails, or when a note
// cannot be read.
Result<std::vector<NoteFile>> read_notes_folder(const std::string& folder);

// Reads a corrections document: an object mapping a note identifier to an array of
// {"speaker_label": text, "speaker_name": text} objects.
Result<CorrectionsByNote> parse_corrections(std::string_view json_text);

// 16 bytes from getrandom(2).
Result<RequestNonce> random_request_nonce();
// 32 hexadecimal digits.
Result<RequestNonce> parse_request_nonce(std::string_view hex);

// Reads the projection request as the worker does and makes the engine's first checks on it (the
// limit's range, the selector's length); a refusal names the rule, with the valid names or the range.
Status check_projection_request_json(std::string_view request_json);

// The Request frame's JSON for `request_json` (checked as check_projection_request_json does) and the nonce.
Result<std::string> checked_request_frame_json(std::string_view request_json, const RequestNonce& nonce);

// Checks the request, the vocabulary, every note and every correction against what the worker
// accepts, then writes the stream. Corrections for a note that is not in `notes` fail.
Result<BuiltStream> build_policy_graph_stream(const StreamSpec& stream_spec);

}  // namespace pellora::tools
