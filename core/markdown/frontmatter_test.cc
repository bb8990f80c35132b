/*
 * Checks that split_frontmatter and parse_frontmatter turn a note's YAML block into a typed
 * Frontmatter. One sample sets every key, one minimal block checks the defaults, and one note with
 * no block must fail to parse. Times are compared as LocalDateTime {unix seconds, nanoseconds,
 * offset east of UTC}, with ScopedTimeZone selecting America/New_York so that naive and date-only
 * values resolve to fixed instants.
 */
#include "core/markdown/frontmatter.h"

#include <gtest/gtest.h>

#include "core/markdown/note.h"
#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::markdown {
namespace {

using testing::ScopedTimeZone;

constexpr std::string_view FULL_NOTE = R"(---
title: Weekly sync
type: meeting
date: 2024-05-01T10:00:00Z
duration: 45m
source: zoom
source_id: z-1
source_sha256: abc
imported_at: 2024-05-02
status: complete
processing_warnings:
  - {step: summary, reason: timeout, timeout_secs: 30, message: slow}
tags: [planning, q2]
attendees: [Ana, Bo]
attendees_raw: Ana, Cy (Guest)
calendar_event: Weekly
calendar_association: {id: e1, account: work, calendar_id: c1, start: '2024-05-01T10:00:00Z'}
people: [Ana]
entities:
  people: [{slug: ana, label: Ana, aliases: [A.]}]
  projects: [{slug: apollo, label: Apollo}]
device: laptop
captured_at: 2024-05-01 06:00:00
context: office
action_items: [{assignee: Bo, task: Draft, due: Friday, status: open, source: transcript}]
decisions: [{text: Ship in June, topic: release}]
intents: [{kind: action-item, what: Draft, status: open}]
recorded_by: Ana
capture: none
sensitivity: normal
debrief: pending
consent: verbal_all_parties
consent_notice: said aloud
visibility: private
speaker_map: [{speaker_label: S1, name: Ana, confidence: medium, source: llm}]
name_corrections: [{raw: Anna, corrected: Ana}]
recording_health:
  voice_stem_active_ratio: 0.5
  capture_warnings: [{kind: sparse, source: system, message: quiet, diagnostic_confidence: inferred}]
speaker_mapping: {status: complete, diarized_speakers: 2, mapped_speakers: 2, attendees: 3}
summarization: {status: complete, model: m1, template: standard}
template: standard
edited_sections: [Summary]
call_ended_at: 2024-05-01T10:45:00Z
call_app: Zoom
---
# Notes
)";

TEST(ParseFrontmatter, ReadsEveryKey) {
  // Each expected offset below is -4 * 3600, New York's daylight offset in May. Values written
  // with Z keep their instant but still carry this local offset.
  ScopedTimeZone zone("America/New_York");
  auto [text, body] = split_frontmatter(FULL_NOTE);
  EXPECT_EQ(body, "# Notes\n");
  Result<Frontmatter> result = parse_frontmatter(text);
  ASSERT_TRUE(result.ok()) << result.error();
  const Frontmatter& f = *result;
  EXPECT_EQ(f.title, "Weekly sync");
  EXPECT_EQ(f.type, ContentType::Meeting);
  // 2024-05-01 00:00 UTC is 19844 days, or 1714521600 seconds; adding 10 hours gives 1714557600.
  EXPECT_EQ(f.date, (LocalDateTime{1714557600, 0, -4 * 3600}));
  EXPECT_EQ(f.duration, "45m");
  EXPECT_EQ(f.source, "zoom");
  EXPECT_EQ(f.source_id, "z-1");
  EXPECT_EQ(f.source_sha256, "abc");
  // A bare date is local midnight: 2024-05-02 00:00 EDT is 04:00 UTC, so 1714521600 + 86400 +
  // 14400 = 1714622400.
  EXPECT_EQ(f.imported_at, (LocalDateTime{1714622400, 0, -4 * 3600}));
  EXPECT_EQ(f.status, OutputStatus::Complete);
  EXPECT_EQ(f.processing_warnings, (std::vector<ProcessingWarning>{{"summary", "timeout", 30, "slow"}}));
  EXPECT_EQ(f.tags, (std::vector<std::string>{"planning", "q2"}));
  // attendees_raw is merged after the list. "Ana" repeats a listed name and is dropped, and "Cy
  // (Guest)" loses its parenthesis, which gives Ana, Bo, Cy.
  EXPECT_EQ(f.normalized_attendees(), (std::vector<std::string>{"Ana", "Bo", "Cy"}));
  EXPECT_EQ(f.calendar_event, "Weekly");
  EXPECT_EQ(f.calendar_association, (CalendarAssociation{"e1", "work", "c1", "2024-05-01T10:00:00Z"}));
  EXPECT_EQ(f.people, (std::vector<std::string>{"Ana"}));
  EXPECT_EQ(f.entities.people, (std::vector<EntityRef>{{"ana", "Ana", {"A."}}}));
  EXPECT_EQ(f.entities.projects, (std::vector<EntityRef>{{"apollo", "Apollo", {}}}));
  EXPECT_EQ(f.device, "laptop");
  // captured_at has no zone, so 06:00 is read on the local clock; 06:00 EDT plus 4 hours is 10:00
  // UTC, the same instant as date.
  EXPECT_EQ(f.captured_at, (LocalDateTime{1714557600, 0, -4 * 3600}));
  EXPECT_EQ(f.context, "office");
  EXPECT_EQ(f.action_items, (std::vector<ActionItem>{{"Bo", "Draft", "Friday", "open", "transcript"}}));
  EXPECT_EQ(f.decisions.at(0).topic, "release");
  EXPECT_EQ(f.intents.at(0).kind, IntentKind::ActionItem);
  EXPECT_EQ(f.recorded_by, "Ana");
  EXPECT_EQ(f.capture, CapturePolicy::None);
  EXPECT_EQ(f.sensitivity, Sensitivity::Normal);
  EXPECT_EQ(f.debrief, DebriefStatus::Pending);
  EXPECT_EQ(f.consent, ConsentBasis::VerbalAllParties);
  EXPECT_EQ(f.consent_notice, "said aloud");
  EXPECT_EQ(f.visibility, Visibility::Private);
  // The lower-case source "llm" maps to the Llm variant with an empty string as its second value.
  EXPECT_EQ(f.speaker_map, (std::vector<SpeakerAttribution>{
                               {"S1", "Ana", Confidence::Medium, {AttributionSource::Variant::Llm, ""}}}));
  EXPECT_EQ(f.name_corrections, (std::vector<NameCorrection>{{"Anna", "Ana"}}));
  ASSERT_TRUE(f.recording_health.has_value());
  // 0.5 is exact in binary, so comparing the float for equality is exact.
  EXPECT_EQ(f.recording_health->voice_stem_active_ratio, 0.5f);
  EXPECT_EQ(f.recording_health->capture_warnings.at(0).diagnostic_confidence, DiagnosticConfidence::Inferred);
  EXPECT_EQ(f.speaker_mapping->attendees, 3u);
  EXPECT_EQ(f.summarization->template_name, "standard");
  // The top-level template key and summarization's template key fill two separate fields, both
  // named template_name.
  EXPECT_EQ(f.template_name, "standard");
  EXPECT_EQ(f.edited_sections, (std::vector<std::string>{"Summary"}));
  EXPECT_EQ(f.call_ended_at, (LocalDateTime{1714560300, 0, -4 * 3600}));
  EXPECT_EQ(f.call_app, "Zoom");
}

TEST(ParseFrontmatter, AbsentKeysTakeTheirDefaults) {
  Result<Frontmatter> result = parse_frontmatter(testing::REQUIRED_KEYS);
  ASSERT_TRUE(result.ok()) << result.error();
  Frontmatter expected;
  expected.title = "T";
  expected.type = ContentType::Meeting;
  // Copying the parsed date means the comparison below checks every other field against a
  // default-constructed Frontmatter.
  expected.date = result->date;
  EXPECT_EQ(*result, expected);
  // Because the whole value matched a default Frontmatter, its default duration is also "0s".
  EXPECT_EQ(result->duration, "0s");
}

// A note without a front matter block splits into a view with no data; reading it is an ordinary
// failure, never an abort inside the YAML library.
TEST(ParseFrontmatter, NoteWithoutFrontMatterFailsToRead) {
  const auto [frontmatter, body] = split_frontmatter("just a body\n[Ana 00:01] hi\n");
  EXPECT_EQ(body, "just a body\n[Ana 00:01] hi\n");
  EXPECT_FALSE(parse_frontmatter(frontmatter).ok());
}

}  // namespace
}  // namespace pellora::markdown
