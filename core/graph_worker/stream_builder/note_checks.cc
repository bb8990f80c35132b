/*
 * Checks a note's identifier and speaker corrections against the worker's byte and count limits,
 * without its text. The builder's source_payload runs these before it encodes a Source frame. Each
 * check returns on the first failure, with a message that names the field and the note.
 */
#include "core/graph_worker/stream_builder/note_checks.h"

#include "base/utf8.h"
#include "core/graph_worker/policy_graph_format.h"
#include "core/graph_worker/policy_graph_stream.h"

namespace pellora::tools {

Status check_text_field(std::string_view text, std::string_view what, std::string_view note) {
  // Length is checked before UTF-8, so an oversized field is refused without being scanned. The
  // builder's tests show the boundary: a 65,536-byte label passes and a 65,537-byte one fails.
  if (text.size() > graph_worker::MAX_SOURCE_TEXT_FIELD_BYTES) {
    return make_error(std::string(what) + " of " + std::string(note) + " is longer than 65,536 bytes");
  }
  if (!is_valid_utf8(text)) return make_error(std::string(what) + " of " + std::string(note) + " is not UTF-8");
  return Status::success();
}

Status check_note_identifier(const std::string& identifier) {
  if (!graph_worker::validate_source_identifier(identifier)) {
    return make_error("note identifier is not a valid source identifier: " + identifier);
  }
  // The identifier is both the text and the note here, so a failure reads "the identifier of X is
  // …".
  return check_text_field(identifier, "the identifier", identifier);
}

Status check_note_corrections(const std::string& identifier, const std::vector<graph::SpeakerCorrection>& corrections) {
  // The count is checked before any entry, so a list that is too long fails without a scan of its
  // texts.
  if (corrections.size() > graph_worker::MAX_SOURCE_CORRECTIONS) {
    return make_error("more than 10,000 speaker corrections for " + identifier);
  }
  // The label is checked before the name, and the first correction that fails stops the loop.
  for (const graph::SpeakerCorrection& c : corrections) {
    PELLORA_RETURN_IF_ERROR(check_text_field(c.speaker_label, "a speaker label", identifier));
    PELLORA_RETURN_IF_ERROR(check_text_field(c.speaker_name, "a speaker name", identifier));
  }
  return Status::success();
}

}  // namespace pellora::tools
