/*
 * Reads one YAML document into a Frontmatter. parse_frontmatter loads the document, and
 * read_frontmatter resets the record and hands it to read_record. read_record's callback
 * dispatches each key by its position in FRONTMATTER_KEYS to that field's reader. Optional fields
 * go through read_optional, so a null leaves them unset, while sensitivity is read directly.
 * normalized_attendees later merges `attendees` with the names parsed from `attendees_raw`.
 */
#include "core/markdown/frontmatter.h"

#include <unordered_set>

#include "base/unicode_text.h"
#include "core/markdown/note.h"
#include "core/markdown/readers.h"

namespace pellora::markdown {
namespace {

// A key's position here is its case number in read_frontmatter's switch. Inserting or reordering a
// key shifts every case after it.
constexpr std::string_view FRONTMATTER_KEYS[] = {
    "title",          "type",           "date",           "duration",        "source",
    "source_id",      "source_sha256",  "imported_at",    "status",          "processing_warnings",
    "tags",           "attendees",      "attendees_raw",  "calendar_event",  "calendar_association",
    "people",         "entities",       "device",         "captured_at",     "context",
    "action_items",   "decisions",      "intents",        "recorded_by",     "capture",
    "sensitivity",    "debrief",        "consent",        "consent_notice",  "visibility",
    "speaker_map",    "name_corrections", "recording_health", "speaker_mapping", "summarization",
    "template",       "edited_sections", "call_ended_at", "call_app",
};
// Holds the key count at 39, matching cases 0 to 37 plus the default, which stands for key 38.
static_assert(std::size(FRONTMATTER_KEYS) == 39);

const RecordSpec FRONTMATTER{"struct Frontmatter", FRONTMATTER_KEYS, 0b111};

// The optional rule in front of a nested record reader.
template <typename T>
Status read_record_list(YamlReader& r, NodeId id, std::vector<T>& out, Status (*reader)(YamlReader&, NodeId, T&)) {
  // Adapts a plain reader function to the callable form that read_list expects, capturing the
  // reader by reference.
  return read_list(r, id, out, [&r, reader](NodeId item, T& element) { return reader(r, item, element); });
}

}  // namespace

Status read_frontmatter(YamlReader& r, NodeId id, Frontmatter& out) {
  // Starts from defaults, so values from an earlier read into the same object cannot survive for
  // keys absent this time.
  out = Frontmatter{};
  return read_record(r, id, FRONTMATTER, [&](std::size_t field, NodeId value) -> Status {
    switch (field) {
      case 0: return read_text(r, value, out.title);
      case 1: return read_content_type(r, value, out.type);
      case 2: return read_frontmatter_date(r, value, out.date);
      case 3: return read_text(r, value, out.duration);
      case 4: return read_optional_text(r, value, out.source);
      case 5: return read_optional_text(r, value, out.source_id);
      case 6: return read_optional_text(r, value, out.source_sha256);
      case 7: return read_optional_local_datetime(r, value, out.imported_at);
      case 8: return read_optional(r, value, out.status, &read_output_status);
      case 9: return read_record_list(r, value, out.processing_warnings, &read_processing_warning);
      case 10: return read_text_list(r, value, out.tags);
      case 11: return read_text_list(r, value, out.attendees);
      case 12: return read_optional_text(r, value, out.attendees_raw);
      case 13: return read_optional_text(r, value, out.calendar_event);
      case 14: return read_optional(r, value, out.calendar_association, &read_calendar_association);
      case 15: return read_text_list(r, value, out.people);
      case 16: return read_entity_links(r, value, out.entities);
      case 17: return read_optional_text(r, value, out.device);
      case 18: return read_optional_local_datetime(r, value, out.captured_at);
      case 19: return read_optional_text(r, value, out.context);
      case 20: return read_record_list(r, value, out.action_items, &read_action_item);
      case 21: return read_record_list(r, value, out.decisions, &read_decision);
      case 22: return read_record_list(r, value, out.intents, &read_intent);
      case 23: return read_optional_text(r, value, out.recorded_by);
      case 24: return read_optional(r, value, out.capture, &read_capture_policy);
      // Unlike the other optional enumerations, this one bypasses read_optional. A present null is
      // passed to read_sensitivity and fails, and only an absent key leaves the field unset.
      case 25: return read_sensitivity(r, value, out.sensitivity.emplace());
      case 26: return read_optional(r, value, out.debrief, &read_debrief_status);
      case 27: return read_optional(r, value, out.consent, &read_consent_basis);
      case 28: return read_optional_text(r, value, out.consent_notice);
      case 29: return read_optional(r, value, out.visibility, &read_visibility);
      case 30: return read_record_list(r, value, out.speaker_map, &read_speaker_attribution);
      case 31: return read_record_list(r, value, out.name_corrections, &read_name_correction);
      case 32: return read_optional(r, value, out.recording_health, &read_recording_health);
      case 33: return read_optional(r, value, out.speaker_mapping, &read_speaker_mapping_health);
      case 34: return read_optional(r, value, out.summarization, &read_summarization_health);
      case 35: return read_optional_text(r, value, out.template_name);
      case 36: return read_text_list(r, value, out.edited_sections);
      case 37: return read_optional_rfc3339_datetime(r, value, out.call_ended_at);
      // The default branch stands for key 38, call_app.
      default: return read_optional_text(r, value, out.call_app);
    }
  });
}

Result<Frontmatter> parse_frontmatter(std::string_view text) {
  Result<YamlDocument> doc = YamlDocument::load(text);
  if (!doc.ok()) return std::move(doc).take_error();
  // The reader refers to the loaded document, which stays alive in this scope until the read ends.
  YamlReader reader(*doc);
  Frontmatter frontmatter;
  Status status = read_frontmatter(reader, doc->root(), frontmatter);
  if (!status.ok()) return std::move(status).take_error();
  return frontmatter;
}

std::vector<std::string> Frontmatter::normalized_attendees() const {
  // `attendees` is copied unchanged; only names from attendees_raw are compared.
  std::vector<std::string> names = attendees;
  // Without attendees_raw, the names come back as written, with no trimming or de-duplication.
  if (!attendees_raw) return names;
  // The comparison key of every name collected so far, computed once per name and found without a scan.
  std::unordered_set<std::string> keys;
  keys.reserve(names.size());
  // Seeds the set with every existing name's key, so a raw name that matches any of them is
  // skipped.
  for (const std::string& name : names) keys.insert(lower_case_text(trim_whitespace(name)));
  for (std::string& name : parse_attendees_raw(*attendees_raw)) {
    // insert reports a new key only on first sight, so the first spelling wins and later raw
    // repeats of the same name are dropped. Example: attendees ["Ana "] with raw names "ana" and
    // "Bo" gives ["Ana ", "Bo"].
    if (keys.insert(lower_case_text(trim_whitespace(name))).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace pellora::markdown
