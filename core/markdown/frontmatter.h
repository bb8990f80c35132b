// The typed front matter of one meeting note and its reader.
//
// parse_frontmatter reads exactly one YAML document into a Frontmatter or fails with one message; no partial
// record survives a failure. Reading is pure and may run on any thread (dates consult the local time zone).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/markdown/dates.h"
#include "core/markdown/enums.h"
#include "core/markdown/records.h"

namespace pellora::markdown {

// What `duration` holds when the key is absent.
inline constexpr std::string_view DEFAULT_DURATION = "0s";

// The message of a failed front matter read.
using FrontmatterError = Error;

// Members are in declaration order; each member's name is its YAML key, except `template_name` for the key
// "template" (a C++ keyword). Required keys: title, type, date, checked in that order.
struct Frontmatter {
  std::string title;
  ContentType type = ContentType::Meeting;
  LocalDateTime date;
  std::string duration{DEFAULT_DURATION};
  std::optional<std::string> source;
  std::optional<std::string> source_id;
  std::optional<std::string> source_sha256;
  std::optional<LocalDateTime> imported_at;
  std::optional<OutputStatus> status;
  std::vector<ProcessingWarning> processing_warnings;
  std::vector<std::string> tags;
  std::vector<std::string> attendees;
  std::optional<std::string> attendees_raw;
  std::optional<std::string> calendar_event;
  std::optional<CalendarAssociation> calendar_association;
  std::vector<std::string> people;
  EntityLinks entities;
  std::optional<std::string> device;
  std::optional<LocalDateTime> captured_at;
  std::optional<std::string> context;
  std::vector<ActionItem> action_items;
  std::vector<Decision> decisions;
  std::vector<Intent> intents;
  std::optional<std::string> recorded_by;
  std::optional<CapturePolicy> capture;
  std::optional<Sensitivity> sensitivity;  // unset when the key is absent; a present key must name a variant
  std::optional<DebriefStatus> debrief;
  std::optional<ConsentBasis> consent;
  std::optional<std::string> consent_notice;
  std::optional<Visibility> visibility;
  std::vector<SpeakerAttribution> speaker_map;
  std::vector<NameCorrection> name_corrections;
  std::optional<RecordingHealth> recording_health;
  std::optional<SpeakerMappingHealth> speaker_mapping;
  std::optional<SummarizationHealth> summarization;
  std::optional<std::string> template_name;  // key "template"
  std::vector<std::string> edited_sections;
  std::optional<LocalDateTime> call_ended_at;
  std::optional<std::string> call_app;

  // The attendee names of the note: `attendees` as written (neither trimmed nor de-duplicated), followed by the
  // names of `attendees_raw` that are not the same name as one already collected. Names are the same when they
  // are equal after trimming Unicode white space and mapping to Unicode lower case.
  std::vector<std::string> normalized_attendees() const;

  bool operator==(const Frontmatter&) const = default;
};

// Reads a front matter text (the first piece of split_frontmatter). An empty text reads as an empty document
// and fails on the missing `title`. A second document or a YAML syntax error anywhere fails the read.
Result<Frontmatter> parse_frontmatter(std::string_view text);

}  // namespace pellora::markdown
