/*
 * Maps each front matter enumeration to and from its lower-case text, using one array of texts per
 * enum in which a text's position is the variant's ordinal. Reading goes through read_variant,
 * which accepts either a plain scalar holding the text or a local tag naming it. read_plain_enum
 * then requires a tagged value to carry only a plain null, and casts the found index to the enum.
 * FailureKind differs only for `other`, whose tagged content is read as a record;
 * AttributionSource has its own reader, which keeps unknown text as free form and also accepts a
 * one-entry mapping. enum_text indexes the same arrays, so each array's order must match its
 * enum's declaration order.
 */
#include "core/markdown/enums.h"

#include <span>

#include "core/markdown/readers.h"

namespace pellora::markdown {
namespace {

// Each array's order must equal its enum's declaration order, because the found index is cast
// straight to the enum and enum_text casts back. A new variant needs its text inserted at the same
// position.
constexpr std::string_view CONTENT_TYPE_TEXTS[] = {"meeting", "memo", "dictation", "note"};
constexpr std::string_view INTENT_KIND_TEXTS[] = {"action-item", "decision", "open-question", "commitment"};
constexpr std::string_view OUTPUT_STATUS_TEXTS[] = {"complete", "no-speech", "transcript-only", "degraded"};
constexpr std::string_view CAPTURE_POLICY_TEXTS[] = {"none"};
constexpr std::string_view SENSITIVITY_TEXTS[] = {"normal", "restricted"};
constexpr std::string_view DEBRIEF_STATUS_TEXTS[] = {"pending", "complete", "not-applicable"};
constexpr std::string_view CONSENT_BASIS_TEXTS[] = {"verbal_all_parties", "notice_in_invite", "recorded_disclosed",
                                                    "na", "unattested"};
constexpr std::string_view VISIBILITY_TEXTS[] = {"private", "team"};
constexpr std::string_view DIARIZATION_PATH_TEXTS[] = {"stem-energy", "ml", "ml-bleed-degraded", "none"};
// "other" is last, at the position of FailureKind::Variant::Other, and is the one kind that
// read_failure_kind handles apart from the ten plain ones.
constexpr std::string_view FAILURE_KIND_TEXTS[] = {
    "silent",       "sparse",         "missing",           "backend-unavailable", "stream-error", "source-starved",
    "unsupported-format", "misconfigured-route", "permission-denied", "route-unavailable", "other",
};
constexpr std::string_view CAPTURE_SOURCE_TEXTS[] = {"voice", "system", "both", "backend"};
constexpr std::string_view DIAGNOSTIC_CONFIDENCE_TEXTS[] = {"high", "inferred"};
constexpr std::string_view CONFIDENCE_TEXTS[] = {"high", "medium", "low"};
// Seven texts, one per named AttributionSource variant. FreeForm, the eighth variant, has no text
// here, so text_at returns an empty view for it.
constexpr std::string_view ATTRIBUTION_SOURCE_TEXTS[] = {
    "deterministic", "llm", "enrollment", "manual", "ml-bleed-degraded", "stem-recovery", "ui-active-speaker",
};

// Returned by find_text when nothing matches. It cannot collide with a real position, since every
// array is far shorter than SIZE_MAX.
constexpr std::size_t NOT_FOUND = SIZE_MAX;

// Linear scan for an exact byte-for-byte match, returning the first matching position. For
// example, "memo" in CONTENT_TYPE_TEXTS gives 1, while "Memo" gives NOT_FOUND. The lists hold at
// most eleven texts, so a scan is enough.
std::size_t find_text(std::span<const std::string_view> texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  return NOT_FOUND;
}

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_list(std::span<const std::string_view> texts) {
  // Wraps one text in backquotes, reserving room for the two extra characters before appending.
  auto quoted = [](std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '`';
    out += text;
    out += '`';
    return out;
  };
  // The wording depends on the count. One text gives "`none`", two give "`private` or `team`", and
  // three or more give "one of `a`, `b`, `c`" with comma separators.
  if (texts.size() == 1) return quoted(texts[0]);
  if (texts.size() == 2) return quoted(texts[0]) + " or " + quoted(texts[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted(texts[i]);
  }
  return list;
}

// The text is quoted exactly as written, so an empty value reads "unknown variant ``" and "~"
// reads "unknown variant `~`". Example: "public" against VISIBILITY_TEXTS gives "unknown variant
// `public`, expected `private` or `team`".
Error unknown_variant(std::string_view text, std::span<const std::string_view> texts) {
  return make_error("unknown variant `" + std::string(text) + "`, expected " + expected_list(texts));
}

// One match of a node against a text list. `index` is the matched position, and therefore the
// variant's ordinal.
struct VariantRead {
  std::size_t index;
  NodeId node;  // the value, with aliases followed
  bool tagged;  // named by a local tag rather than by its text
};

// Aliases are followed first. A locally tagged node is matched by its tag name alone, whatever its
// content; callers decide what content is allowed. An untagged node must be a scalar whose text is
// matched. Sequences and mappings without a tag fail with "a YAML tag starting with '!'".
Result<VariantRead> read_variant(YamlReader& r, NodeId id, std::span<const std::string_view> texts) {
  Result<NodeId> node = r.visit(id);
  if (!node.ok()) return std::move(node).take_error();
  const YamlNode& n = r.node(*node);
  if (n.tag == TagKind::Local) {
    std::string_view name = r.doc().tag_name(n);
    std::size_t index = find_text(texts, name);
    if (index == NOT_FOUND) return unknown_variant(name, texts);
    return VariantRead{index, *node, true};
  }
  if (n.kind != NodeKind::Scalar) return r.invalid_type(*node, "a YAML tag starting with '!'");
  // A null scalar such as "~" reaches this point and is matched as its literal text, so it fails
  // as an unknown variant. Plain enums therefore accept a null only where read_optional has
  // handled it first.
  std::string_view text = r.text(*node);
  std::size_t index = find_text(texts, text);
  if (index == NOT_FOUND) return unknown_variant(text, texts);
  return VariantRead{index, *node, false};
}

// A tagged plain variant carries no content: "!meeting" alone or "!meeting ~".
Status check_unit_content(YamlReader& r, const VariantRead& variant) {
  // An untagged value was its own text and carries nothing more. A tagged one must be a plain
  // scalar in a null form. Thus "!meeting ''" fails as quoted, "!meeting now" fails as non-null,
  // and "!meeting [a]" fails as not a scalar.
  if (!variant.tagged) return Status();
  const YamlNode& n = r.node(variant.node);
  if (n.kind != NodeKind::Scalar) return r.invalid_type(variant.node, "null");
  if (n.style != ScalarStyle::Plain || !is_null_text(r.text(variant.node))) {
    return r.invalid_value(variant.node, "null");
  }
  return Status();
}

// N is deduced from the array itself, so each wrapper passes the same array that enum_text uses
// for writing.
template <typename E, std::size_t N>
Status read_plain_enum(YamlReader& r, NodeId id, const std::string_view (&texts)[N], E& out) {
  Result<VariantRead> variant = read_variant(r, id, texts);
  if (!variant.ok()) return std::move(variant).take_error();
  PELLORA_RETURN_IF_ERROR(check_unit_content(r, *variant));
  // `out` is assigned only after both the lookup and the content check succeed, so a failed read
  // leaves it unchanged.
  out = static_cast<E>(variant->index);
  return Status();
}

// An ordinal outside the array yields an empty view instead of indexing past the end. One case is
// AttributionSource FreeForm, whose ordinal 7 equals the array size.
template <typename E, std::size_t N>
std::string_view text_at(const std::string_view (&texts)[N], E value) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? texts[index] : std::string_view();
}

// Shared by every rejecting path of read_attribution_source except the one for local tags.
Error untagged_mismatch() { return make_error("data did not match any variant of untagged enum AttributionSource"); }

}  // namespace

std::string_view enum_text(ContentType value) { return text_at(CONTENT_TYPE_TEXTS, value); }
std::string_view enum_text(IntentKind value) { return text_at(INTENT_KIND_TEXTS, value); }
std::string_view enum_text(OutputStatus value) { return text_at(OUTPUT_STATUS_TEXTS, value); }
std::string_view enum_text(CapturePolicy value) { return text_at(CAPTURE_POLICY_TEXTS, value); }
std::string_view enum_text(Sensitivity value) { return text_at(SENSITIVITY_TEXTS, value); }
std::string_view enum_text(DebriefStatus value) { return text_at(DEBRIEF_STATUS_TEXTS, value); }
std::string_view enum_text(ConsentBasis value) { return text_at(CONSENT_BASIS_TEXTS, value); }
std::string_view enum_text(Visibility value) { return text_at(VISIBILITY_TEXTS, value); }
std::string_view enum_text(DiarizationPath value) { return text_at(DIARIZATION_PATH_TEXTS, value); }
std::string_view enum_text(FailureKind::Variant value) { return text_at(FAILURE_KIND_TEXTS, value); }
// Only the variant is written, so Other gives "other" and its code is not part of the text.
std::string_view enum_text(const FailureKind& value) { return enum_text(value.variant); }
std::string_view enum_text(CaptureSource value) { return text_at(CAPTURE_SOURCE_TEXTS, value); }
std::string_view enum_text(DiagnosticConfidence value) { return text_at(DIAGNOSTIC_CONFIDENCE_TEXTS, value); }
std::string_view enum_text(Confidence value) { return text_at(CONFIDENCE_TEXTS, value); }
std::string_view enum_text(AttributionSource::Variant value) { return text_at(ATTRIBUTION_SOURCE_TEXTS, value); }
std::string_view enum_text(const AttributionSource& value) {
  // A free-form value returns its stored text, which may itself be empty.
  if (value.variant == AttributionSource::Variant::FreeForm) return value.free_form;
  return enum_text(value.variant);
}

// Appends to whatever `out` already holds and never clears it. The text goes in without escaping.
void write_intent_kind(IntentKind kind, std::string& out) {
  out += '"';
  out += enum_text(kind);
  out += '"';
}

// Each reader binds one enum to its text array. They differ only in the array and the output type.
Status read_content_type(YamlReader& r, NodeId id, ContentType& out) {
  return read_plain_enum(r, id, CONTENT_TYPE_TEXTS, out);
}
Status read_intent_kind(YamlReader& r, NodeId id, IntentKind& out) {
  return read_plain_enum(r, id, INTENT_KIND_TEXTS, out);
}
Status read_output_status(YamlReader& r, NodeId id, OutputStatus& out) {
  return read_plain_enum(r, id, OUTPUT_STATUS_TEXTS, out);
}
Status read_capture_policy(YamlReader& r, NodeId id, CapturePolicy& out) {
  return read_plain_enum(r, id, CAPTURE_POLICY_TEXTS, out);
}
Status read_sensitivity(YamlReader& r, NodeId id, Sensitivity& out) {
  return read_plain_enum(r, id, SENSITIVITY_TEXTS, out);
}
Status read_debrief_status(YamlReader& r, NodeId id, DebriefStatus& out) {
  return read_plain_enum(r, id, DEBRIEF_STATUS_TEXTS, out);
}
Status read_consent_basis(YamlReader& r, NodeId id, ConsentBasis& out) {
  return read_plain_enum(r, id, CONSENT_BASIS_TEXTS, out);
}
Status read_visibility(YamlReader& r, NodeId id, Visibility& out) {
  return read_plain_enum(r, id, VISIBILITY_TEXTS, out);
}
Status read_diarization_path(YamlReader& r, NodeId id, DiarizationPath& out) {
  return read_plain_enum(r, id, DIARIZATION_PATH_TEXTS, out);
}
Status read_capture_source(YamlReader& r, NodeId id, CaptureSource& out) {
  return read_plain_enum(r, id, CAPTURE_SOURCE_TEXTS, out);
}
Status read_diagnostic_confidence(YamlReader& r, NodeId id, DiagnosticConfidence& out) {
  return read_plain_enum(r, id, DIAGNOSTIC_CONFIDENCE_TEXTS, out);
}
Status read_confidence(YamlReader& r, NodeId id, Confidence& out) {
  return read_plain_enum(r, id, CONFIDENCE_TEXTS, out);
}

Status read_failure_kind(YamlReader& r, NodeId id, FailureKind& out) {
  // `other`, at index 10, must be tagged, and its tagged content is read as a record instead of
  // being checked for null. Every other kind follows the plain-enum rules.
  Result<VariantRead> variant = read_variant(r, id, FAILURE_KIND_TEXTS);
  if (!variant.ok()) return std::move(variant).take_error();
  out.variant = static_cast<FailureKind::Variant>(variant->index);
  // Resets the record first, so a reused FailureKind never keeps a stale code under a named kind.
  out.other = FailureKind::Other{};
  if (out.variant == FailureKind::Variant::Other) {
    // `other` carries a record, so its text alone names it without its content.
    if (!variant->tagged) return r.invalid_type_text("unit variant", "struct variant FailureKind::Other");
    // The tagged node's content, such as the mapping {code: E42}, is read as the record. A bare
    // "!other" fails with "missing field `code`", and a sequence fails as an invalid type.
    return read_failure_kind_other(r, variant->node, out.other);
  }
  return check_unit_content(r, *variant);
}

Status read_attribution_source(YamlReader& r, NodeId id, AttributionSource& out) {
  // AttributionSource is read as an untagged choice. A scalar is a named source or free-form text,
  // and a one-entry mapping whose value is null names a source by text or by ordinal.
  Result<NodeId> visited = r.visit(id);
  if (!visited.ok()) return std::move(visited).take_error();
  const NodeId node = *visited;
  const YamlNode& n = r.node(node);
  // Any local tag is refused before the node kind is looked at, even one such as "!manual" that
  // names a real source.
  if (n.tag == TagKind::Local) return make_error("untagged and internally tagged enums do not support enum input");

  if (n.kind == NodeKind::Scalar) {
    std::string_view text = r.text(node);
    // Quoted scalars, scalars tagged as strings or non-specific, and plain scalars that resolve as
    // text all count as text. Plain 42, true, ~, an empty value and 1.5 do not, and are refused,
    // while '42' and 007 are kept.
    const bool is_text = n.style != ScalarStyle::Plain || n.tag == TagKind::CoreStr ||
                         n.tag == TagKind::NonSpecific || resolve_plain_scalar(text) == ScalarKind::Text;
    if (!is_text) return untagged_mismatch();
    // A known text yields its named variant with an empty free_form. Any other text, including an
    // empty quoted string or a different casing such as "Manual", is kept verbatim as FreeForm.
    std::size_t index = find_text(ATTRIBUTION_SOURCE_TEXTS, text);
    if (index != NOT_FOUND) {
      out = AttributionSource{static_cast<AttributionSource::Variant>(index), {}};
    } else {
      out = AttributionSource{AttributionSource::Variant::FreeForm, std::string(text)};
    }
    return Status();
  }

  // A named source may also be written as a one-entry mapping from its text (or its ordinal) to a null.
  if (n.kind == NodeKind::Mapping && n.child_count == 2) {
    Result<NodeId> key = r.visit(n.first_child);
    if (!key.ok()) return std::move(key).take_error();
    Result<NodeId> value = r.visit(r.node(n.first_child).next_sibling);
    if (!value.ok()) return std::move(value).take_error();
    const YamlNode& k = r.node(*key);
    // The value must be a null form, which is why {manual: x} is refused.
    if (k.kind == NodeKind::Scalar && is_null_form(r.node(*value), r.text(*value))) {
      std::string_view key_text = r.text(*key);
      std::size_t index = NOT_FOUND;
      // An untagged plain integer key is an ordinal, so {3: } gives index 3, Manual. {7: ~} is
      // past the seven texts and stays NOT_FOUND, as does a key that parse_count_text rejects. Any
      // other key is matched as text, as in {stem-recovery: ~}.
      if (k.style == ScalarStyle::Plain && k.tag == TagKind::None &&
          resolve_plain_scalar(key_text) == ScalarKind::Int) {
        if (std::optional<std::uint64_t> ordinal = parse_count_text(key_text);
            ordinal && *ordinal < std::size(ATTRIBUTION_SOURCE_TEXTS)) {
          index = static_cast<std::size_t>(*ordinal);
        }
      } else {
        index = find_text(ATTRIBUTION_SOURCE_TEXTS, key_text);
      }
      if (index != NOT_FOUND) {
        out = AttributionSource{static_cast<AttributionSource::Variant>(index), {}};
        return Status();
      }
    }
  }
  // Reached by sequences, mappings of any other size, and one-entry mappings whose key is not a
  // source or whose value is not null.
  return untagged_mismatch();
}

}  // namespace pellora::markdown
