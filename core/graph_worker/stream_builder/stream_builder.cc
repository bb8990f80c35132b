/*
 * Turns a request, a vocabulary, notes and corrections into the policy graph stream the worker
 * reads, and refuses first whatever the worker would refuse. build_policy_graph_stream takes the
 * main path. It checks the note count, then repeated identifiers and corrections for notes that
 * are not sent. It then writes the Request frame from checked_request_frame_json, the Vocabulary
 * frame, one Source frame per note from source_payload, and the End frame with the manifest.
 * read_notes_folder, parse_corrections and the nonce helpers build the other parts of a StreamSpec
 * from files and text.
 */
#include "core/graph_worker/stream_builder/stream_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <span>

#include "core/graph_worker/stream_builder/folder_stream.h"
#include "core/graph_worker/stream_builder/note_checks.h"
#include "base/input_file.h"
#include "base/random_bytes.h"
#include "core/graph/index/budget.h"
#include "core/graph/projections/request_checks.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream.h"
#include "core/graph_worker/policy_graph_stream_writer.h"
#include "core/graph_worker/worker_frames.h"
#include "json/value.h"

namespace pellora::tools {

using graph_worker::PolicyGraphFrameKind;

namespace {

// A view over the text's own bytes, with no copy. It is valid only while that text lives, which is
// why each call site passes it straight into append_frame or a reader.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The checks run in a fixed order: identifier, content size, UTF-8, then corrections. The encoded
// payload's size is checked last, because a note and its corrections can each be within their
// limits and still exceed the frame budget together.
Result<std::vector<uint8_t>> source_payload(const NoteFile& note,
                                            const std::vector<graph::SpeakerCorrection>& corrections) {
  PELLORA_RETURN_IF_ERROR(check_note_identifier(note.identifier));
  if (note.content.size() > graph_worker::MAX_SOURCE_CONTENT_BYTES) {
    return make_error("note is larger than 16 MiB: " + note.identifier);
  }
  if (!json::is_valid_utf8(note.content)) return make_error("note is not UTF-8: " + note.identifier);
  PELLORA_RETURN_IF_ERROR(check_note_corrections(note.identifier, corrections));
  std::vector<uint8_t> payload =
      graph_worker::source_frame_payload(graph_worker::source_frame_fields(note.identifier, note.content, corrections));
  if (payload.size() > graph_worker::MAX_SOURCE_FRAME_BYTES) {
    return make_error("note and its corrections exceed the 32 MiB frame budget: " + note.identifier);
  }
  return payload;
}


}  // namespace

// The request is parsed twice, once inside check_projection_request_json and once here for the
// value the frame embeds. The size cap covers the whole frame, schema version and nonce included,
// not just the user's request.
Result<std::string> checked_request_frame_json(std::string_view request_json, const RequestNonce& nonce) {
  PELLORA_RETURN_IF_ERROR(check_projection_request_json(request_json));
  auto value = json::parse(request_json, graph_worker::MAX_FRAME_JSON_DEPTH);
  if (!value.ok()) return make_error("the request is not JSON: " + value.error());
  std::string out = graph_worker::request_frame_json(graph_worker::WORKER_SCHEMA_VERSION, nonce, value->raw());
  if (out.size() > graph_worker::MAX_REQUEST_FRAME_BYTES) return make_error("the request is larger than 256 KiB");
  return out;
}

// The parse depth is the frame limit the worker uses. A shape error (unknown operation, negative
// or fractional limit) fails in read_projection_request. A well-formed request whose limit or
// selector is out of range fails in the engine checks that follow. In the tests, limit 10001 fails
// the limit check, while -1 fails the reader.
Status check_projection_request_json(std::string_view request_json) {
  auto value = json::parse(request_json, graph_worker::MAX_FRAME_JSON_DEPTH);
  if (!value.ok()) return make_error("the request is not JSON: " + value.error());
  graph::PolicyProjectionRequest request;
  Status read = graph_worker::read_projection_request(*value, &request);
  if (!read.ok()) return make_error("the request is not a projection request: " + read.error());
  // The engine's own first checks, so that a request is refused here by the rules the worker applies,
  // with the range the worker would not name.
  if (graph::GraphStatus limit = graph::check_projection_limit(request); !limit.ok()) {
    return make_error("the worker refuses the request (" + limit.error_value().message() + "): a limit is 0 to " +
                      std::to_string(graph::MAX_PROJECTION_LIMIT));
  }
  if (graph::GraphStatus selector = graph::check_projection_selector(request); !selector.ok()) {
    return make_error("the worker refuses the request (" + selector.error_value().message() +
                      "): a selector is at most " + std::to_string(graph::MAX_ENTITY_FIELD_BYTES) + " bytes");
  }
  return Status::success();
}

// No check is made on the path here. For example, "a/z.md" gives "/__pellora_graph_source/a/z.md",
// and validate_source_identifier later judges the result.
std::string source_identifier_for(std::string_view relative_path) {
  std::string identifier = "/";
  identifier += graph_worker::POLICY_GRAPH_SOURCE_ROOT;
  identifier += "/";
  identifier += relative_path;
  return identifier;
}

// Notes are read in listing order. The first note that cannot be read fails the whole call, and no
// partial list is returned.
Result<std::vector<NoteFile>> read_notes_folder(const std::string& folder) {
  // The folder stream's listing, so that both read a folder alike.
  auto listed = list_notes_folder(folder);
  if (!listed.ok()) return std::move(listed).take_error();
  std::vector<NoteFile> notes;
  notes.reserve(listed->size());
  for (const ListedNote& note : *listed) {
    // An empty note is a note; the worker decides what it holds.
    auto content = read_input_file(note.path, EmptyFile::kAccepted, graph_worker::MAX_SOURCE_CONTENT_BYTES);
    if (!content.ok()) return std::move(content).take_error();
    notes.push_back(NoteFile{note.identifier, std::move(*content)});
  }
  return notes;
}

// The depth limit of 4 fits the expected nesting: an object of arrays of objects of strings.
// Identifiers are not validated here; build_policy_graph_stream refuses any that name a note not
// sent.
Result<CorrectionsByNote> parse_corrections(std::string_view json_text) {
  auto document = json::parse(json_text, 4);
  if (!document.ok()) return make_error("corrections are not JSON: " + document.error());
  auto notes = document->to_object();
  if (!notes.ok()) return make_error("corrections must be an object of note identifiers");
  CorrectionsByNote out;
  for (const json::Member& note : *notes) {
    auto identifier = note.key.to_text();
    if (!identifier.ok()) return make_error("corrections: " + identifier.error());
    auto list = note.value.to_array();
    if (!list.ok()) return make_error("corrections of " + *identifier + " must be an array");
    std::vector<graph::SpeakerCorrection> corrections;
    for (const json::Value& entry : *list) {
      auto fields = entry.to_object();
      if (!fields.ok()) return make_error("a correction of " + *identifier + " must be an object");
      std::optional<std::string> label, name;
      for (const json::Member& field : *fields) {
        auto key = field.key.to_text();
        if (!key.ok()) return make_error("corrections: " + key.error());
        // slot points at the optional the key fills. It is null for any other key, so extra keys
        // are skipped rather than refused.
        std::optional<std::string>* slot =
            *key == "speaker_label" ? &label : *key == "speaker_name" ? &name : nullptr;
        if (slot == nullptr) continue;
        if (slot->has_value()) return make_error("a correction of " + *identifier + " repeats " + *key);
        auto text = field.value.to_text();
        if (!text.ok()) return make_error("a correction of " + *identifier + ": " + *key + " must be a string");
        *slot = std::move(*text);
      }
      if (!label || !name) {
        return make_error("a correction of " + *identifier + " needs speaker_label and speaker_name");
      }
      corrections.push_back(graph::SpeakerCorrection{std::move(*label), std::move(*name)});
    }
    // The JSON parser lets a key appear twice, as {"/n": [], "/n": []} in the tests. The failed
    // emplace is what refuses the second one.
    if (!out.emplace(std::move(*identifier), std::move(corrections)).second) {
      return make_error("corrections name a note twice");
    }
  }
  return out;
}

Result<RequestNonce> random_request_nonce() {
  RequestNonce nonce{};
  // The message reports strerror(errno) as errno stands right after the failed fill.
  if (!fill_random_bytes(nonce)) {
    return make_error(std::string("no random bytes for the request nonce: ") + std::strerror(errno));
  }
  return nonce;
}

// Each byte takes two digits, high digit first, in either case. For example, "FA" gives 15 × 16 +
// 10 = 250. The length is checked first, so "0908" fails before any digit is read.
Result<RequestNonce> parse_request_nonce(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  RequestNonce nonce{};
  if (hex.size() != 2 * nonce.size()) return make_error("a request nonce is 32 hexadecimal digits");
  for (size_t i = 0; i < nonce.size(); ++i) {
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return make_error("a request nonce is 32 hexadecimal digits");
    nonce[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return nonce;
}

Result<BuiltStream> build_policy_graph_stream(const StreamSpec& stream_spec) {
  // The count is checked before anything else is looked at. This also keeps the later uint32_t
  // cast of the note count within range.
  if (stream_spec.notes.size() > graph_worker::MAX_POLICY_GRAPH_SOURCES) return make_error("more than 4,096 notes");
  // The views point into stream_spec.notes, which outlives the set for the whole call.
  std::set<std::string_view> identifiers;
  for (const NoteFile& note : stream_spec.notes) {
    if (!identifiers.insert(note.identifier).second) return make_error("note sent twice: " + note.identifier);
  }
  for (const auto& [identifier, corrections] : stream_spec.corrections) {
    if (!identifiers.count(identifier)) return make_error("corrections name a note that is not sent: " + identifier);
  }

  auto request = checked_request_frame_json(stream_spec.request_json, stream_spec.request_nonce);
  if (!request.ok()) return std::move(request).take_error();
  // With no vocabulary given, an empty revision and no people are sent. This default still goes
  // through the same size and frame checks below.
  const std::string vocabulary = stream_spec.vocabulary_json.value_or(R"({"correction_revision":"","people":[]})");
  if (vocabulary.size() > graph_worker::MAX_VOCABULARY_FRAME_BYTES) return make_error("the vocabulary is larger than 16 MiB");
  auto vocabulary_frame = graph_worker::read_vocabulary_frame(bytes_of(vocabulary));
  if (!vocabulary_frame.ok()) return make_error("the vocabulary is not a vocabulary frame: " + vocabulary_frame.error());

  BuiltStream built;
  built.request_nonce = stream_spec.request_nonce;
  graph_worker::PolicyGraphStreamWriter stream;
  stream.append_frame(PolicyGraphFrameKind::Request, bytes_of(*request));
  stream.append_frame(PolicyGraphFrameKind::Vocabulary, bytes_of(vocabulary));
  // A note without corrections binds this one shared empty list, so no temporary is made per note.
  static const std::vector<graph::SpeakerCorrection> no_corrections;
  for (const NoteFile& note : stream_spec.notes) {
    auto found = stream_spec.corrections.find(note.identifier);
    auto payload = source_payload(note, found == stream_spec.corrections.end() ? no_corrections : found->second);
    if (!payload.ok()) return std::move(payload).take_error();
    stream.append_frame(PolicyGraphFrameKind::Source, *payload);
    // Checked as it grows, so an oversized corpus fails before it is all in memory twice.
    if (stream.bytes().size() > graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES) return make_error("the notes exceed the 112 MiB request cap");
  }
  // finish adds the End frame, which carries the note count and the manifest digest. The digest is
  // returned for the response envelope to repeat.
  built.manifest_sha256 = stream.finish(static_cast<uint32_t>(stream_spec.notes.size()));
  built.bytes = stream.take_bytes();
  // The size is checked again after the End frame, because finish adds bytes that the loop's check
  // never saw.
  if (built.bytes.size() > graph_worker::MAX_POLICY_GRAPH_INPUT_BYTES) return make_error("the notes exceed the 112 MiB request cap");
  return built;
}

}  // namespace pellora::tools
