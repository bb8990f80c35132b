// The nested records of a meeting note's front matter: what the meeting produced (intents, decisions, action
// items), who spoke under which label, name corrections, links to known entities, the calendar event, and the
// health of the capture and of the processing steps that followed it.
//
// Records are plain values: they own their texts and lists and hold nothing that points into the YAML text.
// Fields are in declaration order, which is also the order their keys are checked for presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/markdown/enums.h"

namespace pellora::markdown {

// One intention expressed in the meeting.
struct Intent {
  IntentKind kind = IntentKind::ActionItem;
  std::string what;
  std::optional<std::string> who;
  std::string status;  // free text, not an enumeration
  std::optional<std::string> by_date;  // kept as written

  bool operator==(const Intent&) const = default;
};

// One decision taken in the meeting.
struct Decision {
  std::optional<std::string> id;
  std::optional<std::string> effective_date;  // kept as written
  std::string text;
  std::optional<std::string> topic;
  std::optional<std::string> authority;
  std::optional<std::string> supersedes;

  bool operator==(const Decision&) const = default;
};

// One task given to someone.
struct ActionItem {
  std::string assignee;
  std::string task;
  std::optional<std::string> due;  // kept as written
  std::string status;  // free text
  std::optional<std::string> source;

  bool operator==(const ActionItem&) const = default;
};

// The person behind one diarization label of the transcript.
struct SpeakerAttribution {
  std::string speaker_label;
  std::string name;
  Confidence confidence = Confidence::High;
  AttributionSource source;

  bool operator==(const SpeakerAttribution&) const = default;
};

// A name as heard and its correction.
struct NameCorrection {
  std::string raw;
  std::string corrected;

  bool operator==(const NameCorrection&) const = default;
};

// A named entity, a person or a project. Also the record of a known person in a request's vocabulary.
struct EntityRef {
  std::string slug;
  std::string label;
  std::vector<std::string> aliases;

  bool operator==(const EntityRef&) const = default;
};

// The known entities a note refers to.
struct EntityLinks {
  std::vector<EntityRef> people;
  std::vector<EntityRef> projects;

  bool operator==(const EntityLinks&) const = default;
};

// The calendar event a recording belongs to; every field is kept as written.
struct CalendarAssociation {
  std::string id;
  std::string account;
  std::string calendar_id;
  std::string start;

  bool operator==(const CalendarAssociation&) const = default;
};

// One warning the capture raised.
struct CaptureWarning {
  FailureKind kind;
  CaptureSource source = CaptureSource::Voice;
  std::string message;
  DiagnosticConfidence diagnostic_confidence = DiagnosticConfidence::High;

  bool operator==(const CaptureWarning&) const = default;
};

// The capture's health. Ratios are not range-checked: they may be negative, above one, infinite or NaN.
struct RecordingHealth {
  std::optional<float> voice_stem_active_ratio;
  std::optional<float> system_stem_active_ratio;
  std::optional<float> system_dominant_ratio;
  std::vector<CaptureWarning> capture_warnings;
  std::optional<DiarizationPath> diarization_path;

  // Compares ratios bit for bit, so that a record equals its copy even when a ratio is NaN.
  bool operator==(const RecordingHealth& other) const;
};

// One warning of a processing step.
struct ProcessingWarning {
  std::string step;
  std::string reason;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> message;

  bool operator==(const ProcessingWarning&) const = default;
};

// How the summary was made. `status` is free text.
struct SummarizationHealth {
  std::string status;
  std::string model;  // empty when the key is absent
  std::optional<std::string> template_name;  // key "template"
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> reason;
  std::optional<std::string> last_run;  // kept as written

  bool operator==(const SummarizationHealth&) const = default;
};

// How diarized speakers were mapped to people. Counts are not cross-checked.
struct SpeakerMappingHealth {
  std::string status;
  std::string model;  // empty when the key is absent
  std::uint64_t diarized_speakers = 0;
  std::uint64_t mapped_speakers = 0;
  std::uint64_t attendees = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> reason;
  std::optional<std::string> last_run;  // kept as written

  bool operator==(const SpeakerMappingHealth&) const = default;
};

}  // namespace pellora::markdown
