// The value readers of the note model, one per enumeration, record and date key. Internal to the markdown
// module: parse_frontmatter is the only way in from outside. Each reads the YAML value `id` into `out`, or
// returns the failure that ends the whole front matter read.
#pragma once

#include <optional>

#include "core/markdown/dates.h"
#include "core/markdown/enums.h"
#include "core/markdown/frontmatter.h"
#include "core/markdown/records.h"
#include "core/markdown/yaml_reader.h"

namespace pellora::markdown {

// Enumerations: a scalar names the variant by its text, or a local tag ("!meeting") names it by the tag's name.
Status read_content_type(YamlReader& r, NodeId id, ContentType& out);
Status read_intent_kind(YamlReader& r, NodeId id, IntentKind& out);
Status read_output_status(YamlReader& r, NodeId id, OutputStatus& out);
Status read_capture_policy(YamlReader& r, NodeId id, CapturePolicy& out);
Status read_sensitivity(YamlReader& r, NodeId id, Sensitivity& out);
Status read_debrief_status(YamlReader& r, NodeId id, DebriefStatus& out);
Status read_consent_basis(YamlReader& r, NodeId id, ConsentBasis& out);
Status read_visibility(YamlReader& r, NodeId id, Visibility& out);
Status read_diarization_path(YamlReader& r, NodeId id, DiarizationPath& out);
Status read_failure_kind(YamlReader& r, NodeId id, FailureKind& out);
Status read_capture_source(YamlReader& r, NodeId id, CaptureSource& out);
Status read_diagnostic_confidence(YamlReader& r, NodeId id, DiagnosticConfidence& out);
Status read_confidence(YamlReader& r, NodeId id, Confidence& out);
Status read_attribution_source(YamlReader& r, NodeId id, AttributionSource& out);

// The optional form of a value reader (an enumeration or a record): a null form holds nothing, anything else
// goes to `reader`.
template <typename T>
Status read_optional(YamlReader& r, NodeId id, std::optional<T>& out, Status (*reader)(YamlReader&, NodeId, T&)) {
  Result<bool> null = read_optional_null(r, id);
  if (!null.ok()) return std::move(null).take_error();
  if (*null) {
    out.reset();
    return Status();
  }
  return reader(r, id, out.emplace());
}

// Meeting content records.
Status read_intent(YamlReader& r, NodeId id, Intent& out);
Status read_decision(YamlReader& r, NodeId id, Decision& out);
Status read_action_item(YamlReader& r, NodeId id, ActionItem& out);
Status read_speaker_attribution(YamlReader& r, NodeId id, SpeakerAttribution& out);
Status read_name_correction(YamlReader& r, NodeId id, NameCorrection& out);
Status read_entity_ref(YamlReader& r, NodeId id, EntityRef& out);
Status read_entity_links(YamlReader& r, NodeId id, EntityLinks& out);
Status read_calendar_association(YamlReader& r, NodeId id, CalendarAssociation& out);

// Health records.
Status read_recording_health(YamlReader& r, NodeId id, RecordingHealth& out);
Status read_capture_warning(YamlReader& r, NodeId id, CaptureWarning& out);
Status read_failure_kind_other(YamlReader& r, NodeId id, FailureKind::Other& out);
Status read_processing_warning(YamlReader& r, NodeId id, ProcessingWarning& out);
Status read_summarization_health(YamlReader& r, NodeId id, SummarizationHealth& out);
Status read_speaker_mapping_health(YamlReader& r, NodeId id, SpeakerMappingHealth& out);

// Dates: `date` (required, refuses plain nulls, booleans and numbers), `imported_at` and `captured_at`
// (optional texts), `call_ended_at` (optional, RFC 3339 with a required offset).
Status read_frontmatter_date(YamlReader& r, NodeId id, LocalDateTime& out);
Status read_optional_local_datetime(YamlReader& r, NodeId id, std::optional<LocalDateTime>& out);
Status read_optional_rfc3339_datetime(YamlReader& r, NodeId id, std::optional<LocalDateTime>& out);

// The RFC 3339 form `call_ended_at` takes: white space allowed before numbers and around the offset, "UTC" in
// any case as an offset. Fails with a parse message such as "premature end of input".
Result<LocalDateTime> parse_relaxed_rfc3339(std::string_view text);

// The whole front matter record, from the document's root node.
Status read_frontmatter(YamlReader& r, NodeId id, Frontmatter& out);

}  // namespace pellora::markdown
