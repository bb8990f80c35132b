/*
 * Tests how nested front matter records are read through parse_with_required: which keys each
 * record needs, what absent, empty and null values turn into, and the exact error text of each
 * refusal. It also checks the two text parsers behind health numbers, parse_count_text for
 * unsigned counts and parse_ratio_text for float ratios, against accepted and refused spellings.
 */
#include "core/markdown/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/markdown/frontmatter.h"
#include "core/markdown/testing/frontmatter_samples.h"
#include "core/markdown/yaml_reader.h"

namespace pellora::markdown {
namespace {

using testing::failure_of;
using testing::parse_with_required;

TEST(ContentRecords, IntentsAndTheirMissingKeys) {
  // The second entry shows that ~ in a required text stays the text "~", that '' is an empty
  // string rather than no value, and that keys differing only in case, like Kind, or holding
  // nested lists are skipped.
  Result<Frontmatter> result = parse_with_required(
      "intents:\n"
      "  - {kind: decision, what: Ship it, status: open}\n"
      "  - {kind: commitment, what: ~, who: '', status: '', by_date: 2024-06-01, Kind: x, priority: [1, [2]]}\n"
      "  - {kind: open-question, what: W, who: null, status: s, by_date: }\n");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->intents.size(), 3u);
  EXPECT_EQ(result->intents[0], (Intent{IntentKind::Decision, "Ship it", std::nullopt, "open", std::nullopt}));
  EXPECT_EQ(result->intents[1], (Intent{IntentKind::Commitment, "~", "", "", "2024-06-01"}));
  // Both who: null and a bare by_date: read as absent optional texts.
  EXPECT_EQ(result->intents[2], (Intent{IntentKind::OpenQuestion, "W", std::nullopt, "s", std::nullopt}));

  // With several keys missing, the error names the first in table order, what before status. A
  // bare dash entry reads as an empty record and fails on its first required key, while an
  // explicit ~ entry is refused as null.
  const std::pair<std::string, std::string> refused[] = {
      {"intents: [{kind: decision, status: s}]", "missing field `what`"},
      {"intents: [{kind: decision}]", "missing field `what`"},
      {"intents: [{Kind: decision, what: w, status: s}]", "missing field `kind`"},
      {"intents:\n  -\n", "missing field `kind`"},
      // An error inside an entry wins over a key missing after it.
      {"intents: [{kind: wish}]", "unknown variant `wish`, expected one of `action-item`, `decision`, "
                                  "`open-question`, `commitment`"},
      {"intents: [[decision, w, s]]", "invalid type: sequence, expected struct Intent"},
      {"intents: [~]", "invalid type: null, expected struct Intent"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_with_required(yaml)), message);
  }
}

TEST(ContentRecords, RequiredKeysOfEachRecord) {
  // entities: ~ and aliases: ~ are refused as nulls even though calendar_association: ~ is
  // accepted, since only the latter is an optional record.
  const std::pair<std::string, std::string> cases[] = {
      {"decisions: [{id: D1, topic: t}]", "missing field `text`"},
      {"action_items: [{task: t, status: s}]", "missing field `assignee`"},
      {"action_items: [[a, t, d, s]]", "invalid type: sequence, expected struct ActionItem"},
      {"speaker_map: [{speaker_label: S1, name: Ana}]", "missing field `confidence`"},
      {"name_corrections: [{corrected: Ana}]", "missing field `raw`"},
      {"entities: {people: [{label: Ana}]}", "missing field `slug`"},
      {"entities:\n  people:\n    -\n", "missing field `slug`"},
      {"entities: {people: [{slug: a, label: A, aliases: ~}]}", "invalid type: null, expected a sequence"},
      {"entities: ~", "invalid type: null, expected struct EntityLinks"},
      {"calendar_association: {}", "missing field `id`"},
      {"calendar_association: {id: 1, account: a, calendar_id: c}", "missing field `start`"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_with_required(yaml)), message);
  }
}

TEST(ContentRecords, DefaultsOfAbsentAndEmptyValues) {
  // Unknown keys such as teams are skipped, and due keeps the word Friday as written.
  Result<Frontmatter> result = parse_with_required(
      "decisions: [{text: Go}]\n"
      "action_items: [{assignee: Bo, task: Write, status: todo, due: Friday}]\n"
      "entities: {people: [{slug: ana, label: Ana}, {slug: bo, label: Bo, aliases: }], teams: [x]}\n"
      "calendar_association: ~\n");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->decisions.at(0), (Decision{std::nullopt, std::nullopt, "Go", std::nullopt, std::nullopt,
                                                 std::nullopt}));
  EXPECT_EQ(result->action_items.at(0), (ActionItem{"Bo", "Write", "Friday", "todo", std::nullopt}));
  ASSERT_EQ(result->entities.people.size(), 2u);
  EXPECT_TRUE(result->entities.people[0].aliases.empty());
  // A bare aliases: reads as an empty list, the same as an absent key.
  EXPECT_TRUE(result->entities.people[1].aliases.empty());
  EXPECT_TRUE(result->entities.projects.empty());
  EXPECT_FALSE(result->calendar_association.has_value());

  // A bare key and an empty mapping both give empty entity lists, unlike entities: ~, which is
  // refused.
  for (std::string_view yaml : {"entities:\n", "entities: {}\n"}) {
    Result<Frontmatter> empty = parse_with_required(yaml);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->entities, EntityLinks{});
  }
  Result<Frontmatter> absent = parse_with_required("calendar_association:\n");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->calendar_association.has_value());
}

TEST(HealthRecords, EmptyValuesAndDefaults) {
  // All three null spellings leave the optional record absent; only an empty mapping creates a
  // default one.
  for (std::string_view yaml : {"recording_health:\n", "recording_health: ~\n", "recording_health: null\n"}) {
    Result<Frontmatter> result = parse_with_required(yaml);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->recording_health.has_value()) << yaml;
  }
  // model: ~ keeps the text "~", an absent model gives an empty string, 0x0A counts as 10 and +30
  // as 30.
  Result<Frontmatter> result = parse_with_required(
      "recording_health: {}\n"
      "summarization: {status: failed, model: ~}\n"
      "speaker_mapping: {status: complete, diarized_speakers: 2, mapped_speakers: 3, attendees: 0x0A,"
      " duration_ms: ~}\n"
      "processing_warnings: [{step: asr, reason: slow, timeout_secs: +30}]\n");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->recording_health, RecordingHealth{});
  EXPECT_EQ(result->summarization, (SummarizationHealth{"failed", "~", std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt}));
  EXPECT_EQ(result->speaker_mapping, (SpeakerMappingHealth{"complete", "", 2, 3, 10, std::nullopt, std::nullopt,
                                                            std::nullopt}));
  EXPECT_EQ(result->processing_warnings.at(0), (ProcessingWarning{"asr", "slow", 30, std::nullopt}));

  // Counts and ratios refuse quoted scalars even when the quoted text would parse, so '30' and
  // '0.5' fail with the string shown.
  const std::pair<std::string, std::string> refused[] = {
      {"recording_health: {capture_warnings: [~]}", "invalid type: null, expected struct CaptureWarning"},
      {"recording_health:\n  capture_warnings:\n    -\n", "missing field `kind`"},
      {"recording_health: {capture_warnings: [{kind: silent, source: voice, message: m}]}",
       "missing field `diagnostic_confidence`"},
      {"recording_health: {capture_warnings: [{kind: silent, source: mic, message: m}]}",
       "unknown variant `mic`, expected one of `voice`, `system`, `both`, `backend`"},
      {"summarization: {}", "missing field `status`"},
      {"speaker_mapping: {model: m, diarized_speakers: 1, mapped_speakers: 1}", "missing field `status`"},
      {"speaker_mapping: {status: s, diarized_speakers: ~, mapped_speakers: 1, attendees: 1}",
       "invalid type: null, expected u64"},
      {"processing_warnings: [{step: asr, reason: slow, timeout_secs: 30s}]",
       "invalid type: string \"30s\", expected u64"},
      {"processing_warnings: [{step: asr, reason: slow, timeout_secs: '30'}]",
       "invalid type: string \"30\", expected u64"},
      {"processing_warnings: [[asr, slow]]", "invalid type: sequence, expected struct ProcessingWarning"},
      {"recording_health: {voice_stem_active_ratio: '0.5'}", "invalid type: string \"0.5\", expected f32"},
      {"recording_health: {voice_stem_active_ratio: [1]}", "invalid type: sequence, expected f32"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_with_required(yaml)), message);
  }
}

TEST(HealthRecords, DiarizationPathNoneIsAVariant) {
  // none is a DiarizationPath variant, not a null; only ~ leaves the path absent.
  Result<Frontmatter> result = parse_with_required("recording_health: {diarization_path: none}\n");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->recording_health->diarization_path, DiarizationPath::None);
  Result<Frontmatter> null = parse_with_required("recording_health: {diarization_path: ~}\n");
  ASSERT_TRUE(null.ok()) << null.error();
  EXPECT_FALSE(null->recording_health->diarization_path.has_value());
}

TEST(HealthRecords, CountTexts) {
  // Leading zeros are accepted only as a lone 0 or after a base prefix, as in 0x00ff; the u64
  // maximum is accepted in decimal and in hex.
  const std::pair<std::string_view, std::uint64_t> read[] = {
      {"3", 3},       {"+3", 3},          {"0", 0},       {"+0", 0},  {"0x1F", 31},
      {"0o17", 15},   {"0b101", 5},       {"0x00ff", 255}, {"+0x1f", 31},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"0xFFFFFFFFFFFFFFFF", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [text, value] : read) {
    EXPECT_EQ(parse_count_text(text), value) << text;
  }
  // Refused: leading zeros, any minus sign, a sign after the prefix, a prefix without digits,
  // digits outside the base, fractions, exponents, underscores, words, empty text, a lone sign, a
  // leading space and values one past the u64 maximum.
  for (std::string_view text : {"007", "00", "-1", "-0", "+-1", "++1", "0x+1F", "0x-1", "0x", "0xG", "0b2", "1.0",
                                "1e3", "1_000", "three", "", "+", " 1", "18446744073709551616",
                                "0x10000000000000000"}) {
    EXPECT_FALSE(parse_count_text(text).has_value()) << text;
  }
}

TEST(HealthRecords, RatioTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  // Finite values beyond float range, like 1e39, become infinity and 1e-400 becomes zero; the
  // infinity word is .inf in three letter cases with an optional sign.
  const std::pair<std::string_view, float> read[] = {
      {"0.42", 0.42f}, {"1", 1.0f},     {"-0.5", -0.5f},   {".5", 0.5f},     {"5.", 5.0f},
      {"1e-3", 1e-3f}, {"+0.25", 0.25f}, {"2E+2", 200.0f}, {".inf", inf},    {"+.Inf", inf},
      {"-.INF", -inf}, {"1e39", inf},    {"-1e39", -inf},  {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e-400", 0.0f},
  };
  for (const auto& [text, value] : read) {
    std::optional<float> ratio = parse_ratio_text(text);
    ASSERT_TRUE(ratio.has_value()) << text;
    EXPECT_EQ(*ratio, value) << text;
  }
  // Only the unsigned .nan spelling gives a NaN, and its sign bit is clear.
  std::optional<float> nan = parse_ratio_text(".nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_FALSE(std::signbit(*nan));

  // Refused: signed .nan, bare inf, Infinity and NaN words, hex, a comma as decimal mark, 1e400
  // though 1e39 is read as infinity, repeated signs, a lone dot or exponent, empty text,
  // underscores and a leading space.
  for (std::string_view text : {"+.nan", "-.nan", "inf", "Infinity", "NaN", "nan", "0x10", "1,5", "1e400", "-1e400",
                                "+-1", "++1", ".", "e5", "1e", "", "1_0", " 1"}) {
    EXPECT_FALSE(parse_ratio_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace pellora::markdown
