// The fixed vocabularies of a meeting note's front matter.
//
// Every enumeration is written in the front matter as one of a few lower-case texts; the declaration order
// below is the order of those texts (a variant's ordinal) and the order an unknown-variant message lists them.
// Texts are matched byte for byte: "Meeting" is not a ContentType.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::markdown {

enum class ContentType : std::uint8_t { Meeting, Memo, Dictation, Note };

enum class IntentKind : std::uint8_t { ActionItem, Decision, OpenQuestion, Commitment };

enum class OutputStatus : std::uint8_t { Complete, NoSpeech, TranscriptOnly, Degraded };

// "none" is the one variant; a null front matter value means the key holds nothing, not this variant.
enum class CapturePolicy : std::uint8_t { None };

enum class Sensitivity : std::uint8_t { Normal, Restricted };

enum class DebriefStatus : std::uint8_t { Pending, Complete, NotApplicable };

enum class ConsentBasis : std::uint8_t { VerbalAllParties, NoticeInInvite, RecordedDisclosed, Na, Unattested };

enum class Visibility : std::uint8_t { Private, Team };

enum class DiarizationPath : std::uint8_t { StemEnergy, Ml, MlBleedDegraded, None };

enum class CaptureSource : std::uint8_t { Voice, System, Both, Backend };

enum class DiagnosticConfidence : std::uint8_t { High, Inferred };

enum class Confidence : std::uint8_t { High, Medium, Low };

// A capture failure kind. The ten named kinds are plain values; `Other` carries the code of a failure outside
// them and is only ever written with the "!other" tag on a mapping.
struct FailureKind {
  enum class Variant : std::uint8_t {
    Silent,
    Sparse,
    Missing,
    BackendUnavailable,
    StreamError,
    SourceStarved,
    UnsupportedFormat,
    MisconfiguredRoute,
    PermissionDenied,
    RouteUnavailable,
    Other,
  };
  // The record under the "!other" tag.
  struct Other {
    std::string code;
    bool operator==(const Other&) const = default;
  };

  Variant variant = Variant::Silent;
  Other other;  // meaningful only when variant is Other; empty otherwise

  bool operator==(const FailureKind&) const = default;
};

// Who attributed a speaker: one of seven named sources, or any other text kept as written (`FreeForm`).
struct AttributionSource {
  enum class Variant : std::uint8_t {
    Deterministic,
    Llm,
    Enrollment,
    Manual,
    MlBleedDegraded,
    StemRecovery,
    UiActiveSpeaker,
    FreeForm,
  };

  Variant variant = Variant::Deterministic;
  std::string free_form;  // the text as written when variant is FreeForm; empty otherwise

  bool operator==(const AttributionSource&) const = default;
};

// The front matter text of each variant. For a free-form AttributionSource it is the text as written; for
// FailureKind::Other it is "other".
std::string_view enum_text(ContentType value);
std::string_view enum_text(IntentKind value);
std::string_view enum_text(OutputStatus value);
std::string_view enum_text(CapturePolicy value);
std::string_view enum_text(Sensitivity value);
std::string_view enum_text(DebriefStatus value);
std::string_view enum_text(ConsentBasis value);
std::string_view enum_text(Visibility value);
std::string_view enum_text(DiarizationPath value);
std::string_view enum_text(FailureKind::Variant value);
std::string_view enum_text(const FailureKind& value);
std::string_view enum_text(CaptureSource value);
std::string_view enum_text(DiagnosticConfidence value);
std::string_view enum_text(Confidence value);
std::string_view enum_text(AttributionSource::Variant value);  // "" for FreeForm
std::string_view enum_text(const AttributionSource& value);

// Appends the kind's text as a JSON string (the text between double quotes) to the answer buffer. The texts
// hold nothing JSON escapes.
void write_intent_kind(IntentKind kind, std::string& out);

}  // namespace pellora::markdown
