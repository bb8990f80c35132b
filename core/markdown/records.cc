/*
 * Reads each nested front matter record from a YAML node into its struct, and gives
 * RecordingHealth an equality that compares ratios by their bits. Each record has a key table and
 * a required-key mask, bundled with the type name that error messages name as expected into a
 * RecordSpec. Each read_ function resets its output, then hands read_record a callback that gets a
 * key's position in the table plus the value node and dispatches to the matching value reader. A
 * key's position ties together its entry in the *_KEYS array, its bit in the required mask and its
 * case in the callback's switch, so reordering one means reordering all three.
 */
#include "core/markdown/records.h"

#include <cstring>

#include "core/markdown/readers.h"

namespace pellora::markdown {
namespace {

// N is deduced from the array so the span covers every key; the span points into the array, which
// is why the key tables are namespace-scope constants that outlive every spec.
template <std::size_t N>
constexpr RecordSpec layout(std::string_view expecting, const std::string_view (&keys)[N], std::uint64_t required) {
  return RecordSpec{expecting, std::span<const std::string_view>(keys, N), required};
}

// Masks are 64 bits wide, so at most 64 keys of a table can be marked required; bit(3) is 8.
constexpr std::uint64_t bit(int index) { return std::uint64_t{1} << index; }

// A key's index here is its bit in INTENT's mask and its case in read_intent.
constexpr std::string_view INTENT_KEYS[] = {"kind", "what", "who", "status", "by_date"};
constexpr std::string_view DECISION_KEYS[] = {"id", "effective_date", "text", "topic", "authority", "supersedes"};
constexpr std::string_view ACTION_ITEM_KEYS[] = {"assignee", "task", "due", "status", "source"};
constexpr std::string_view SPEAKER_ATTRIBUTION_KEYS[] = {"speaker_label", "name", "confidence", "source"};
constexpr std::string_view NAME_CORRECTION_KEYS[] = {"raw", "corrected"};
constexpr std::string_view ENTITY_REF_KEYS[] = {"slug", "label", "aliases"};
constexpr std::string_view ENTITY_LINKS_KEYS[] = {"people", "projects"};
constexpr std::string_view CALENDAR_ASSOCIATION_KEYS[] = {"id", "account", "calendar_id", "start"};
constexpr std::string_view RECORDING_HEALTH_KEYS[] = {"voice_stem_active_ratio", "system_stem_active_ratio",
                                                      "system_dominant_ratio", "capture_warnings",
                                                      "diarization_path"};
constexpr std::string_view CAPTURE_WARNING_KEYS[] = {"kind", "source", "message", "diagnostic_confidence"};
constexpr std::string_view FAILURE_KIND_OTHER_KEYS[] = {"code"};
constexpr std::string_view PROCESSING_WARNING_KEYS[] = {"step", "reason", "timeout_secs", "message"};
constexpr std::string_view SUMMARIZATION_HEALTH_KEYS[] = {"status",      "model",  "template",
                                                          "duration_ms", "reason", "last_run"};
constexpr std::string_view SPEAKER_MAPPING_HEALTH_KEYS[] = {"status",    "model",       "diarized_speakers",
                                                            "mapped_speakers", "attendees", "duration_ms",
                                                            "reason",    "last_run"};

// kind, what and status are required (mask 0b1011, which is 11); who and by_date may be absent and
// then stay empty.
const RecordSpec INTENT = layout("struct Intent", INTENT_KEYS, bit(0) | bit(1) | bit(3));
// Only text, at index 2, is required; every other decision field is optional text.
const RecordSpec DECISION = layout("struct Decision", DECISION_KEYS, bit(2));
const RecordSpec ACTION_ITEM = layout("struct ActionItem", ACTION_ITEM_KEYS, bit(0) | bit(1) | bit(3));
// All four keys are required, mask 15.
const RecordSpec SPEAKER_ATTRIBUTION =
    layout("struct SpeakerAttribution", SPEAKER_ATTRIBUTION_KEYS, bit(0) | bit(1) | bit(2) | bit(3));
const RecordSpec NAME_CORRECTION = layout("struct NameCorrection", NAME_CORRECTION_KEYS, bit(0) | bit(1));
// aliases may be absent, leaving the list empty.
const RecordSpec ENTITY_REF = layout("struct EntityRef", ENTITY_REF_KEYS, bit(0) | bit(1));
// No key is required, so an empty mapping gives two empty lists.
const RecordSpec ENTITY_LINKS = layout("struct EntityLinks", ENTITY_LINKS_KEYS, 0);
const RecordSpec CALENDAR_ASSOCIATION =
    layout("struct CalendarAssociation", CALENDAR_ASSOCIATION_KEYS, bit(0) | bit(1) | bit(2) | bit(3));
// Every key may be absent; an empty mapping gives a default record.
const RecordSpec RECORDING_HEALTH = layout("struct RecordingHealth", RECORDING_HEALTH_KEYS, 0);
const RecordSpec CAPTURE_WARNING =
    layout("struct CaptureWarning", CAPTURE_WARNING_KEYS, bit(0) | bit(1) | bit(2) | bit(3));
const RecordSpec FAILURE_KIND_OTHER = layout("struct variant FailureKind::Other", FAILURE_KIND_OTHER_KEYS, bit(0));
const RecordSpec PROCESSING_WARNING = layout("struct ProcessingWarning", PROCESSING_WARNING_KEYS, bit(0) | bit(1));
// Only status is required; model is read as plain text yet not required, so an absent model stays
// an empty string.
const RecordSpec SUMMARIZATION_HEALTH = layout("struct SummarizationHealth", SUMMARIZATION_HEALTH_KEYS, bit(0));
// status and the three counts (indices 0, 2, 3 and 4) are required; model at index 1 is not.
const RecordSpec SPEAKER_MAPPING_HEALTH =
    layout("struct SpeakerMappingHealth", SPEAKER_MAPPING_HEALTH_KEYS, bit(0) | bit(2) | bit(3) | bit(4));

// Equal when both are empty, or both hold floats with identical bytes, so a NaN equals a NaN with
// the same bits while 0.0 and -0.0 differ.
bool same_ratio(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(float)) == 0;
}

}  // namespace

// Only the ratios go through same_ratio; the warning list and the optional enumeration use their
// own ==.
bool RecordingHealth::operator==(const RecordingHealth& other) const {
  return same_ratio(voice_stem_active_ratio, other.voice_stem_active_ratio) &&
         same_ratio(system_stem_active_ratio, other.system_stem_active_ratio) &&
         same_ratio(system_dominant_ratio, other.system_dominant_ratio) &&
         capture_warnings == other.capture_warnings && diarization_path == other.diarization_path;
}

Status read_intent(YamlReader& r, NodeId id, Intent& out) {
  // Resetting first means a key absent from the YAML leaves the field's default, not a value from
  // an earlier read into the same object.
  out = Intent{};
  // field is the key's position in INTENT_KEYS, so the default branch serves index 4, by_date.
  return read_record(r, id, INTENT, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_intent_kind(r, value, out.kind);
      case 1: return read_text(r, value, out.what);
      case 2: return read_optional_text(r, value, out.who);
      case 3: return read_text(r, value, out.status);
      default: return read_optional_text(r, value, out.by_date);
    }
  });
}

Status read_decision(YamlReader& r, NodeId id, Decision& out) {
  out = Decision{};
  // Indices follow DECISION_KEYS; case 2 is the one plain text, the rest accept a null as no
  // value.
  return read_record(r, id, DECISION, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_optional_text(r, value, out.id);
      case 1: return read_optional_text(r, value, out.effective_date);
      case 2: return read_text(r, value, out.text);
      case 3: return read_optional_text(r, value, out.topic);
      case 4: return read_optional_text(r, value, out.authority);
      default: return read_optional_text(r, value, out.supersedes);
    }
  });
}

Status read_action_item(YamlReader& r, NodeId id, ActionItem& out) {
  out = ActionItem{};
  return read_record(r, id, ACTION_ITEM, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.assignee);
      case 1: return read_text(r, value, out.task);
      case 2: return read_optional_text(r, value, out.due);
      case 3: return read_text(r, value, out.status);
      default: return read_optional_text(r, value, out.source);
    }
  });
}

Status read_speaker_attribution(YamlReader& r, NodeId id, SpeakerAttribution& out) {
  out = SpeakerAttribution{};
  return read_record(r, id, SPEAKER_ATTRIBUTION, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.speaker_label);
      case 1: return read_text(r, value, out.name);
      // confidence and source go through enumeration readers, so an unknown word fails with the
      // list of variants.
      case 2: return read_confidence(r, value, out.confidence);
      default: return read_attribution_source(r, value, out.source);
    }
  });
}

Status read_name_correction(YamlReader& r, NodeId id, NameCorrection& out) {
  out = NameCorrection{};
  return read_record(r, id, NAME_CORRECTION, [&](std::size_t field, NodeId value) -> Status {
    // With two keys, index 0 is raw and any other index is corrected.
    return read_text(r, value, field == 0 ? out.raw : out.corrected);
  });
}

Status read_entity_ref(YamlReader& r, NodeId id, EntityRef& out) {
  out = EntityRef{};
  return read_record(r, id, ENTITY_REF, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.slug);
      case 1: return read_text(r, value, out.label);
      default: return read_text_list(r, value, out.aliases);
    }
  });
}

Status read_entity_links(YamlReader& r, NodeId id, EntityLinks& out) {
  out = EntityLinks{};
  return read_record(r, id, ENTITY_LINKS, [&](std::size_t field, NodeId value) -> Status {
    // Both keys hold lists of EntityRef, so one path serves both and the key only picks the target
    // list.
    auto& list = field == 0 ? out.people : out.projects;
    // read_entity_ref resets each item before filling it, so defaults hold for keys an item leaves
    // out.
    return read_list(r, value, list, [&r](NodeId item, EntityRef& ref) { return read_entity_ref(r, item, ref); });
  });
}

Status read_calendar_association(YamlReader& r, NodeId id, CalendarAssociation& out) {
  out = CalendarAssociation{};
  // All four fields are required plain texts; start is kept as written, not parsed as a date.
  return read_record(r, id, CALENDAR_ASSOCIATION, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.id);
      case 1: return read_text(r, value, out.account);
      case 2: return read_text(r, value, out.calendar_id);
      default: return read_text(r, value, out.start);
    }
  });
}

Status read_recording_health(YamlReader& r, NodeId id, RecordingHealth& out) {
  out = RecordingHealth{};
  return read_record(r, id, RECORDING_HEALTH, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_optional_ratio(r, value, out.voice_stem_active_ratio);
      case 1: return read_optional_ratio(r, value, out.system_stem_active_ratio);
      case 2: return read_optional_ratio(r, value, out.system_dominant_ratio);
      case 3:
        return read_list(r, value, out.capture_warnings,
                         [&r](NodeId item, CaptureWarning& warning) { return read_capture_warning(r, item, warning); });
      // read_optional turns a null into no value and passes any other node, including the word
      // none, to read_diarization_path.
      default: return read_optional(r, value, out.diarization_path, &read_diarization_path);
    }
  });
}

Status read_capture_warning(YamlReader& r, NodeId id, CaptureWarning& out) {
  out = CaptureWarning{};
  // All four keys are required, so even diagnostic_confidence must be written.
  return read_record(r, id, CAPTURE_WARNING, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_failure_kind(r, value, out.kind);
      case 1: return read_capture_source(r, value, out.source);
      case 2: return read_text(r, value, out.message);
      default: return read_diagnostic_confidence(r, value, out.diagnostic_confidence);
    }
  });
}

Status read_failure_kind_other(YamlReader& r, NodeId id, FailureKind::Other& out) {
  out = FailureKind::Other{};
  // The field index is ignored because the table has one key, code.
  return read_record(r, id, FAILURE_KIND_OTHER,
                     [&](std::size_t, NodeId value) -> Status { return read_text(r, value, out.code); });
}

Status read_processing_warning(YamlReader& r, NodeId id, ProcessingWarning& out) {
  out = ProcessingWarning{};
  return read_record(r, id, PROCESSING_WARNING, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.step);
      case 1: return read_text(r, value, out.reason);
      // timeout_secs is a count: an unsigned integer, with an optional plus sign and 0x, 0o or 0b
      // forms, never a quoted string.
      case 2: return read_optional_count(r, value, out.timeout_secs);
      default: return read_optional_text(r, value, out.message);
    }
  });
}

Status read_summarization_health(YamlReader& r, NodeId id, SummarizationHealth& out) {
  out = SummarizationHealth{};
  return read_record(r, id, SUMMARIZATION_HEALTH, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.status);
      case 1: return read_text(r, value, out.model);
      // The YAML key is template; the field is template_name.
      case 2: return read_optional_text(r, value, out.template_name);
      case 3: return read_optional_count(r, value, out.duration_ms);
      case 4: return read_optional_text(r, value, out.reason);
      default: return read_optional_text(r, value, out.last_run);
    }
  });
}

Status read_speaker_mapping_health(YamlReader& r, NodeId id, SpeakerMappingHealth& out) {
  out = SpeakerMappingHealth{};
  return read_record(r, id, SPEAKER_MAPPING_HEALTH, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.status);
      case 1: return read_text(r, value, out.model);
      // The three speaker counts are required unsigned integers, read independently and not
      // compared with each other.
      case 2: return read_count(r, value, out.diarized_speakers);
      case 3: return read_count(r, value, out.mapped_speakers);
      case 4: return read_count(r, value, out.attendees);
      case 5: return read_optional_count(r, value, out.duration_ms);
      case 6: return read_optional_text(r, value, out.reason);
      default: return read_optional_text(r, value, out.last_run);
    }
  });
}

}  // namespace pellora::markdown
