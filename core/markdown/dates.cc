/*
 * Reads front matter dates from YAML nodes. parse_frontmatter_local_datetime trims the text, then
 * tries RFC 3339 with an offset, then each local form, and places the result in the local zone.
 * read_frontmatter_date refuses nodes that are not text-like scalars before parsing them.
 * read_optional_local_datetime parses an optional text, and read_optional_rfc3339_datetime hands
 * any non-null scalar to parse_relaxed_rfc3339. append_fraction_digits formats a second's fraction
 * for messages and output.
 */
#include "core/markdown/dates.h"

#include <cstdio>
#include <optional>

#include "base/unicode_text.h"
#include "core/markdown/date_parts.h"
#include "core/markdown/readers.h"

namespace pellora::markdown {
namespace {

constexpr std::string_view DATE_EXPECTING = "an RFC3339 timestamp, local timestamp, or YYYY-MM-DD date";
constexpr std::string_view RFC3339_EXPECTING = "an RFC 3339 formatted date and time string";

}  // namespace

Result<LocalDateTime> parse_frontmatter_local_datetime(std::string_view text) {
  std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return make_error("empty date");
  if (auto parsed = parse_strict_rfc3339(trimmed)) {
    const auto& [t, offset] = *parsed;
    // The offset is east of UTC, so it is subtracted: 12:00:00+02:00 gives the seconds of 12:00
    // minus 7200, which is 10:00Z.
    if (auto result = at_local_offset(seconds_of(t) - offset, t.nanosecond)) return *result;
    // No local form takes an offset, so nothing after this could read the text.
    return local_datetime_does_not_exist(t);
  }
  // The first form that matches decides. A failure from resolve_local_datetime is returned as it
  // is and does not fall through to a later form.
  for (std::string_view pattern : FRONTMATTER_DATE_FORMATS) {
    if (std::optional<NaiveDateTime> local = parse_local_form(trimmed, pattern)) {
      return resolve_local_datetime(*local);
    }
  }
  return make_error("invalid date `" + std::string(trimmed) +
                    "` (expected YYYY-MM-DD, local timestamp, or RFC3339 timestamp)");
}

Status read_frontmatter_date(YamlReader& r, NodeId id, LocalDateTime& out) {
  Result<NodeId> visited = r.visit(id);
  if (!visited.ok()) return std::move(visited).take_error();
  const NodeId node = *visited;
  const YamlNode& n = r.node(node);
  // Sequences, maps and nodes with a local tag such as "!stamp" are refused by type, even when
  // their text is a date.
  if (n.kind != NodeKind::Scalar || n.tag == TagKind::Local) return r.invalid_type(node, DATE_EXPECTING);
  std::string_view text = r.text(node);
  // A plain, untagged scalar that YAML would resolve as null, a boolean or a number is refused by
  // type. Quoting it or tagging it !!str lets "2024" reach the date parser, where it fails as an
  // invalid date.
  if (n.style == ScalarStyle::Plain && n.tag != TagKind::CoreStr && n.tag != TagKind::NonSpecific &&
      resolve_plain_scalar(text) != ScalarKind::Text) {
    return r.invalid_type(node, DATE_EXPECTING);
  }
  Result<LocalDateTime> date = parse_frontmatter_local_datetime(text);
  if (!date.ok()) return std::move(date).take_error();
  out = *date;
  return Status();
}

Status read_optional_local_datetime(YamlReader& r, NodeId id, std::optional<LocalDateTime>& out) {
  std::optional<std::string> text;
  // read_optional_text returns numbers as text, so "imported_at: 2024" fails as an invalid date,
  // not as a wrong type.
  PELLORA_RETURN_IF_ERROR(read_optional_text(r, id, text));
  out.reset();
  if (!text) return Status();
  Result<LocalDateTime> date = parse_frontmatter_local_datetime(*text);
  if (!date.ok()) return std::move(date).take_error();
  out = *date;
  return Status();
}

Status read_optional_rfc3339_datetime(YamlReader& r, NodeId id, std::optional<LocalDateTime>& out) {
  // Reset first so that a null or missing value leaves out empty.
  out.reset();
  Result<bool> null = read_optional_null(r, id);
  if (!null.ok()) return std::move(null).take_error();
  if (*null) return Status();
  if (r.node(id).kind != NodeKind::Scalar) return r.invalid_type(id, RFC3339_EXPECTING);
  Result<LocalDateTime> date = parse_relaxed_rfc3339(r.text(id));
  if (!date.ok()) return std::move(date).take_error();
  out = *date;
  return Status();
}

void append_fraction_digits(std::string& out, std::uint32_t fraction) {
  if (fraction == 0) return;
  char digits[16];
  // The fewest digits that hold the value exactly: 500,000,000 gives ".500", 1,000 gives
  // ".000001", and 123,456,789 gives ".123456789".
  if (fraction % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03u", fraction / 1'000'000);
  } else if (fraction % 1000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06u", fraction / 1000);
  } else {
    std::snprintf(digits, sizeof digits, ".%09u", fraction);
  }
  out += digits;
}

}  // namespace pellora::markdown
