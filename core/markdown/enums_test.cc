/*
 * Exercises the front matter enumerations end to end through parse_frontmatter and the sample
 * helpers, comparing exact error messages, and calls enum_text and write_intent_kind directly.
 * Each table-driven loop wraps its case in SCOPED_TRACE so that a failure names its YAML input.
 */
#include "core/markdown/enums.h"

#include <gtest/gtest.h>

#include "core/markdown/frontmatter.h"
#include "core/markdown/testing/frontmatter_samples.h"

namespace pellora::markdown {
namespace {

using testing::failure_of;
using testing::parse_with_required;

// ContentType has four texts, so its expected list takes the "one of" form.
constexpr std::string_view CONTENT_TYPES = "one of `meeting`, `memo`, `dictation`, `note`";

TEST(Enumerations, ContentTypeForms) {
  // Plain, quoted, bare-tagged, tagged with ~ and verbatim-tagged !<!note> with null all resolve
  // to a variant, showing that a tag and a text name variants alike.
  const std::pair<std::string, ContentType> accepted[] = {
      {"type: meeting", ContentType::Meeting}, {"type: 'memo'", ContentType::Memo},
      {"type: !dictation", ContentType::Dictation}, {"type: !note ~", ContentType::Note},
      {"type: !<!note> null", ContentType::Note},
  };
  for (const auto& [yaml, type] : accepted) {
    SCOPED_TRACE(yaml);
    // The required title and date are prefixed so that only the type key decides the outcome.
    Result<Frontmatter> result = parse_frontmatter("title: T\ndate: 2024-05-01\n" + yaml);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->type, type);
  }
  // Wrong case, an empty value, a null and surrounding spaces all reach the unknown-variant
  // message with the text quoted as written. Tagged values with content fail the null check, and
  // untagged collections fail the tag expectation.
  const std::pair<std::string, std::string> refused[] = {
      {"type: Meeting", "unknown variant `Meeting`, expected " + std::string(CONTENT_TYPES)},
      {"type:", "unknown variant ``, expected " + std::string(CONTENT_TYPES)},
      {"type: ~", "unknown variant `~`, expected " + std::string(CONTENT_TYPES)},
      {"type: ' meeting'", "unknown variant ` meeting`, expected " + std::string(CONTENT_TYPES)},
      {"type: !bogus", "unknown variant `bogus`, expected " + std::string(CONTENT_TYPES)},
      {"type: !meeting now", "invalid value: string \"now\", expected null"},
      {"type: !meeting ''", "invalid value: string \"\", expected null"},
      {"type: !meeting [a]", "invalid type: sequence, expected null"},
      {"type: [meeting]", "invalid type: sequence, expected a YAML tag starting with '!'"},
      {"type: {meeting: ~}", "invalid type: map, expected a YAML tag starting with '!'"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_frontmatter("title: T\ndate: 2024-05-01\n" + yaml)), message);
  }
}

// The allowed list is written `a`, `a` or `b`, or one of `a`, `b`, `c`.
TEST(Enumerations, OptionalEnumerationsAndTheirAllowedLists) {
  // Nulls in every form ("~", "null", empty) leave optional enumerations unset, because
  // read_optional handles them before any enum reader runs.
  Result<Frontmatter> nulls = parse_with_required("visibility: ~\ncapture: null\nstatus:\ndebrief: ~\nconsent: ~\n");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE(nulls->visibility || nulls->capture || nulls->status || nulls->debrief || nulls->consent);

  Result<Frontmatter> given = parse_with_required(
      "visibility: team\ncapture: none\nstatus: no-speech\ndebrief: not-applicable\nconsent: notice_in_invite\n"
      "sensitivity: restricted\n");
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_EQ(given->visibility, Visibility::Team);
  EXPECT_EQ(given->capture, CapturePolicy::None);
  EXPECT_EQ(given->status, OutputStatus::NoSpeech);
  EXPECT_EQ(given->debrief, DebriefStatus::NotApplicable);
  EXPECT_EQ(given->consent, ConsentBasis::NoticeInInvite);
  EXPECT_EQ(given->sensitivity, Sensitivity::Restricted);

  // Together these cover all three expected-list shapes: a single text for capture, "or" for
  // visibility and sensitivity, and "one of" for longer lists.
  const std::pair<std::string, std::string> refused[] = {
      {"visibility: public", "unknown variant `public`, expected `private` or `team`"},
      {"capture: off", "unknown variant `off`, expected `none`"},
      {"capture: None", "unknown variant `None`, expected `none`"},
      {"debrief: done", "unknown variant `done`, expected one of `pending`, `complete`, `not-applicable`"},
      {"consent: yes",
       "unknown variant `yes`, expected one of `verbal_all_parties`, `notice_in_invite`, `recorded_disclosed`, "
       "`na`, `unattested`"},
      {"status: Complete",
       "unknown variant `Complete`, expected one of `complete`, `no-speech`, `transcript-only`, `degraded`"},
      // Sensitivity has no null form: once present it must name a variant.
      {"sensitivity:", "unknown variant ``, expected `normal` or `restricted`"},
      {"sensitivity: ~", "unknown variant `~`, expected `normal` or `restricted`"},
      {"sensitivity: null", "unknown variant `null`, expected `normal` or `restricted`"},
  };
  for (const auto& [yaml, message] : refused) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(parse_with_required(yaml)), message);
  }
  // Only an absent sensitivity key leaves the field unset.
  Result<Frontmatter> absent = parse_with_required("");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->sensitivity.has_value());
}

// Fills the other warning fields with valid values so that only `kind` varies between cases.
Result<Frontmatter> with_warning_kind(std::string_view kind) {
  return parse_with_required("recording_health:\n  capture_warnings:\n    - kind: " + std::string(kind) +
                             "\n      source: voice\n      message: m\n      diagnostic_confidence: high\n");
}

TEST(Enumerations, FailureKindOtherCarriesItsCode) {
  // An unknown extra key inside the `other` record does not fail the read, and the code is kept.
  Result<Frontmatter> other = with_warning_kind("!other {code: E42, extra: [1, 2]}");
  ASSERT_TRUE(other.ok()) << other.error();
  const FailureKind& kind = other->recording_health->capture_warnings.at(0).kind;
  EXPECT_EQ(kind.variant, FailureKind::Variant::Other);
  EXPECT_EQ(kind.other.code, "E42");

  Result<Frontmatter> named = with_warning_kind("misconfigured-route");
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->recording_health->capture_warnings.at(0).kind.variant, FailureKind::Variant::MisconfiguredRoute);

  // An untagged "other" fails even though its text is known, because the variant needs its record.
  EXPECT_EQ(failure_of(with_warning_kind("other")),
            "invalid type: unit variant, expected struct variant FailureKind::Other");
  EXPECT_EQ(failure_of(with_warning_kind("!other")), "missing field `code`");
  EXPECT_EQ(failure_of(with_warning_kind("!other [E42]")),
            "invalid type: sequence, expected struct variant FailureKind::Other");
  EXPECT_EQ(failure_of(with_warning_kind("loud")),
            "unknown variant `loud`, expected one of `silent`, `sparse`, `missing`, `backend-unavailable`, "
            "`stream-error`, `source-starved`, `unsupported-format`, `misconfigured-route`, `permission-denied`, "
            "`route-unavailable`, `other`");
}

Result<Frontmatter> with_source(std::string_view source) {
  return parse_with_required("speaker_map:\n  - speaker_label: S1\n    name: Ana\n    confidence: high\n    source: " +
                             std::string(source) + "\n");
}

TEST(Enumerations, AttributionSourceNamedOrFreeForm) {
  using V = AttributionSource::Variant;
  // Quoted known texts still match, and the mapping form works both by name and by ordinal 3.
  // Different casing, a misspelling, quoted digits, an empty quoted string and 007 are all kept as
  // free-form text.
  const std::tuple<std::string, V, std::string> accepted[] = {
      {"manual", V::Manual, ""},
      {"'ui-active-speaker'", V::UiActiveSpeaker, ""},
      {"{stem-recovery: ~}", V::StemRecovery, ""},
      {"{3: }", V::Manual, ""},
      {"Manual", V::FreeForm, "Manual"},
      {"enrolment", V::FreeForm, "enrolment"},
      {"'42'", V::FreeForm, "42"},
      {"\"\"", V::FreeForm, ""},
      {"007", V::FreeForm, "007"},
  };
  for (const auto& [yaml, variant, free_form] : accepted) {
    SCOPED_TRACE(yaml);
    Result<Frontmatter> result = with_source(yaml);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->speaker_map.at(0).source, (AttributionSource{variant, free_form}));
  }
  const std::string mismatch = "data did not match any variant of untagged enum AttributionSource";
  // Refused: non-text plain scalars (integer, boolean, null, empty, float), a sequence, a mapping
  // with a non-null value, an ordinal past the seven names, and a two-entry mapping.
  for (std::string_view yaml : {"42", "true", "~", "", "1.5", "[manual]", "{manual: x}", "{7: ~}", "{a: ~, b: ~}"}) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(failure_of(with_source(yaml)), mismatch);
  }
  EXPECT_EQ(failure_of(with_source("!manual")), "untagged and internally tagged enums do not support enum input");
}

// Spot-checks positions across several arrays; a reordered array or enum would change these texts.
TEST(Enumerations, TextsFollowDeclarationOrder) {
  EXPECT_EQ(enum_text(ContentType::Dictation), "dictation");
  EXPECT_EQ(enum_text(IntentKind::OpenQuestion), "open-question");
  EXPECT_EQ(enum_text(ConsentBasis::Na), "na");
  EXPECT_EQ(enum_text(DiarizationPath::MlBleedDegraded), "ml-bleed-degraded");
  EXPECT_EQ(enum_text(FailureKind::Variant::RouteUnavailable), "route-unavailable");
  EXPECT_EQ(enum_text(AttributionSource{AttributionSource::Variant::UiActiveSpeaker, ""}), "ui-active-speaker");
  EXPECT_EQ(enum_text(AttributionSource{AttributionSource::Variant::FreeForm, "Zoom"}), "Zoom");
}

TEST(Enumerations, WriteIntentKindAppendsAJsonString) {
  std::string out = "[";
  write_intent_kind(IntentKind::Commitment, out);
  EXPECT_EQ(out, "[\"commitment\"");
  // The size is 13: the initial "[" plus "commitment" (10 characters) plus two quotes, which shows
  // that the call appended without clearing and added nothing else.
  EXPECT_EQ(out.size(), 13u);
  out.clear();
  write_intent_kind(IntentKind::ActionItem, out);
  EXPECT_EQ(out, "\"action-item\"");
}

}  // namespace
}  // namespace pellora::markdown
