/*
 * Tests the transcript speaker scan, its budget charges, and the speaker map corrections on fixed
 * inputs. Extraction is checked against the expected names and against the item and byte counters
 * it leaves. The split scan and charge are checked for stopping at the same speaker the whole pass
 * would fail on. Corrections, confident slugs and label mapping are checked on small hand-built
 * maps.
 */
#include "core/graph/rebuild/speaker_corrections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/index/manual_clock.h"

namespace pellora::graph {
namespace {

using markdown::AttributionSource;
using markdown::Confidence;
using markdown::SpeakerAttribution;
using Strings = std::vector<std::string>;

// A deadline at the maximum instant, so no deadline check in these tests fails.
CorpusBudget far_budget() { return CorpusBudget{MonotonicInstant::max()}; }

TEST(SpeakerCorrections, ExtractsTranscriptSpeakers) {
  // Only four speakers survive these lines. The stamp needs a colon and only digits, the line must
  // open with the bracket after any white space, and the name must not be empty. Also, 'ana LIMA'
  // title-cases to the already listed 'Ana Lima'.
  const std::string body =
      "# Notes\n"
      "[ana lima 00:01:02] Hello\n"
      "  [SPEAKER_1 1:05] hi\r\n"
      "[Ana 10] no stamp\n"
      "[Ana 1.5:00] bad stamp\n"
      "[Ana] no space\n"
      "[Ana 00:01 unclosed\n"
      "x [Bo 00:01] not at the start\n"
      "[ 12:00] no name\n"
      "[ana LIMA 00:02:00] again\n"
      "[bo \u3000 chen 0:1]\n"
      "[Zo\u00eb \u00c9CLAIR 1:00]";
  ProjectionCounters counters;
  auto speakers = extract_transcript_speakers(body, far_budget(), counters);
  ASSERT_TRUE(speakers.ok()) << speakers.error().message();
  const Strings expected = {"Ana Lima", "Speaker_1", "Bo Chen", "Zo\u00eb \u00c9clair"};
  EXPECT_EQ(*speakers, expected);
  // One item per distinct speaker, and the bytes of their title-cased names as entity string
  // bytes.
  EXPECT_EQ(counters.items, 4u);
  size_t bytes = 0;
  for (const auto& s : expected) bytes += s.size();
  EXPECT_EQ(counters.entity_string_bytes, bytes);
}

TEST(SpeakerCorrections, RepeatedSpeakerIsChargedOnce) {
  std::string body;
  // 500 identical lines, yet the name is charged at its first line only.
  for (int i = 0; i < 500; ++i) body += "[Ana Lima 00:01] hi\n";
  ProjectionCounters counters;
  auto speakers = extract_transcript_speakers(body, far_budget(), counters);
  ASSERT_TRUE(speakers.ok());
  EXPECT_EQ(*speakers, Strings{"Ana Lima"});
  EXPECT_EQ(counters.items, 1u);
}

TEST(SpeakerCorrections, SpeakerExtractionBudgets) {
  // A name over 4,096 bytes is no speaker; one that title-casing grows past it fails the field check.
  ProjectionCounters counters;
  auto too_long = extract_transcript_speakers("[" + std::string(4097, 'a') + " 0:00]", far_budget(), counters);
  ASSERT_TRUE(too_long.ok());
  EXPECT_TRUE(too_long->empty());

  std::string growing = "A";
  for (int i = 0; i < 2047; ++i) growing += "\u0130";  // 2 bytes, lower-cased to 3
  ASSERT_EQ(growing.size(), 4095u);
  // Title-cased, the name grows to 1 + 2047 × 3 = 6,142 bytes, past the field limit, even though
  // the raw name passed the scan.
  auto grown = extract_transcript_speakers("[" + growing + " 0:00]", far_budget(), counters);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().message(), "graph entity field budget exceeded");

  ManualMonotonicClock clock;
  // The deadline is the clock's present instant, so the check before the first line already fails.
  const CorpusBudget budget{clock.now()};
  auto late = extract_transcript_speakers("no speaker here\n", budget, counters);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "graph corpus resource budget or deadline exceeded");
  EXPECT_TRUE(extract_transcript_speakers("", budget, counters).ok());  // no line, no check
}

// Speakers that alone exceed a budget end the scan at the first one whose charge must fail, and
// the charge of what was found fails there, as it would over the whole transcript.
TEST(SpeakerCorrections, ScanStopsAtTheFirstSpeakerBeyondTheBudgets) {
  std::string body;
  // Each name is 3,990 letters plus a 7-digit number, 3,997 bytes, and every one is distinct.
  // 4,197 of them make 16,775,409 bytes, and the 4,198th reaches 16,779,406.
  for (int n = 0; n < 4200; ++n) body += "[" + std::string(3990, 'a') + std::to_string(1000000 + n) + " 0:1] hi\n";
  const TranscriptSpeakers speakers = scan_transcript_speakers(body);
  EXPECT_TRUE(speakers.over_budget);
  ASSERT_EQ(speakers.names.size(), 4198u);  // 4,198 names of 3,997 bytes pass 16 MiB
  EXPECT_EQ(speakers.lines, 4198u);
  // Items start at 10 to show that the charge adds to earlier counts. The failing speaker is still
  // counted before the error returns.
  ProjectionCounters counters{.items = 10, .entity_string_bytes = 0};
  const GraphStatus charged = charge_transcript_speakers(speakers, far_budget(), counters);
  ASSERT_FALSE(charged.ok());
  EXPECT_EQ(charged.error().message(), "graph entity-string budget exceeded");
  EXPECT_EQ(counters.items, 10u + 4198u);
  EXPECT_EQ(counters.entity_string_bytes, 4198u * 3997u);

  // Half the body, 2,100 lines, holds 8,393,700 bytes of names, which is within the budget.
  const TranscriptSpeakers within = scan_transcript_speakers(body.substr(0, body.size() / 2));
  EXPECT_FALSE(within.over_budget);
  EXPECT_EQ(within.names.size(), 2100u);
}

// Builds a map entry whose source defaults to deterministic, so only corrected entries carry
// Manual.
SpeakerAttribution entry(std::string label, std::string name, Confidence confidence,
                         AttributionSource::Variant source = AttributionSource::Variant::Deterministic) {
  return SpeakerAttribution{std::move(label), std::move(name), confidence, AttributionSource{source, {}}};
}

constexpr auto MANUAL = AttributionSource::Variant::Manual;

TEST(SpeakerCorrections, AppliesCorrections) {
  const std::vector<SpeakerAttribution> map = {
      entry("S1", "Ana", Confidence::Medium, AttributionSource::Variant::Llm),
      entry("S1", "Other", Confidence::Low),
      entry("S2", "Bo", Confidence::High),
  };
  const std::vector<SpeakerCorrection> corrections = {
      {"S1", "Ana Lima"},   // renames only the first S1 entry
      {"speaker_3", "Cy"},  // a transcript speaker in another case: appended under this label
      {"s1", "Zed"},        // labels of the map compare byte for byte: ignored
      {"Nobody", "X"},      // matches nothing: ignored
      {"speaker_3", "Cyrus"},  // renames the entry appended above
  };
  // The only transcript speaker is Speaker_3, which the speaker_3 correction matches ASCII
  // case-insensitively.
  const EffectiveSpeakerMap effective = apply_speaker_corrections(map, corrections, Strings{"Speaker_3"});
  const EffectiveSpeakerMap expected = {
      entry("S1", "Ana Lima", Confidence::High, MANUAL),
      entry("S1", "Other", Confidence::Low),
      entry("S2", "Bo", Confidence::High),
      entry("speaker_3", "Cyrus", Confidence::High, MANUAL),
  };
  EXPECT_EQ(effective, expected);
  // With no corrections, the map comes back as given.
  EXPECT_EQ(apply_speaker_corrections(map, {}, {}), EffectiveSpeakerMap(map.begin(), map.end()));
}

TEST(SpeakerCorrections, ConfidentLabelsAndLabelMapping) {
  const EffectiveSpeakerMap map = {
      entry("Speaker 1", "Ana", Confidence::Medium),
      entry("SPEAKER_2", "Bo", Confidence::High),
      entry("speaker_2", "Second", Confidence::High),
      entry("S9", "Low", Confidence::Low),
  };
  // Only High entries count. SPEAKER_2 and speaker_2 both slug to speaker-2, so the set holds one
  // slug.
  EXPECT_EQ(confident_speaker_label_slugs(map), (std::unordered_set<std::string>{"speaker-2"}));
  // The first High entry matching case-insensitively wins, so the result is Bo rather than Second.
  EXPECT_EQ(map_speaker_label(map, "Speaker_2"), "Bo");
  // Medium and Low entries never map, so the text comes back unchanged.
  EXPECT_EQ(map_speaker_label(map, "speaker 1"), "speaker 1");
  EXPECT_EQ(map_speaker_label(map, "S9"), "S9");
  EXPECT_EQ(map_speaker_label(map, "Cy"), "Cy");
}

}  // namespace
}  // namespace pellora::graph
