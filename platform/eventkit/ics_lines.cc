/*
 * Prepares raw iCalendar text for a parser: it cuts the text at the first NUL, drops a UTF-8
 * byte-order mark, unfolds continuation lines and rejects text whose BEGIN and END lines do not
 * balance. Each VTIMEZONE block is moved whole into time_zones. The values of a few text
 * properties and of RRULE are moved into `values`, and the parser text keeps only a "~N" reference
 * to each, so referenced_value can later map a parsed "~N" back to the raw value.
 * ascii_equal_ignoring_case and unescape_text are small helpers for matching names and decoding
 * escaped text values.
 */
#include "platform/eventkit/ics_lines.h"

#include <charconv>
#include <cstdint>

namespace pellora::platform::eventkit {
namespace {

// The properties whose values the store reads as written.
bool is_referenced_property(std::string_view name) {
  // Names are matched without regard to ASCII case, so "summary" counts as SUMMARY.
  for (std::string_view kept : {"SUMMARY", "DESCRIPTION", "LOCATION", "URL", "UID"}) {
    if (ascii_equal_ignoring_case(name, kept)) return true;
  }
  return false;
}

// One logical line split where libical splits it: the name ends at the first ":" or ";" (a line with
// neither has no name), the value starts after the first ":" outside double quotes.
struct LineParts {
  bool has_name = false;
  std::string_view name;
  std::size_t value_start = std::string_view::npos;
};

// Example: for ATTENDEE;CN="a:b":mailto:x the name is ATTENDEE, and the quoted colon is skipped,
// so the value starts at "mailto". A line with a ";" but no unquoted ":" keeps value_start at
// npos.
LineParts split_line(std::string_view line) {
  LineParts parts;
  std::size_t end = line.find_first_of(":;");
  if (end == std::string_view::npos) return parts;
  parts.has_name = true;
  parts.name = line.substr(0, end);
  bool quoted = false;
  for (std::size_t i = end; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') quoted = !quoted;
    if (c == ':' && !quoted) {
      parts.value_start = i + 1;
      break;
    }
  }
  return parts;
}

}  // namespace

std::optional<PreparedCalendarText> prepare_calendar_text(std::string_view text) {
  // Anything after a NUL byte is ignored, as is the whole text if it starts with one.
  text = text.substr(0, text.find('\0'));
  // Editors on some systems start UTF-8 files with a byte-order mark; it is no part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  PreparedCalendarText out;
  out.parser_text.reserve(text.size());
  // Count of BEGIN lines minus END lines; an END that drives it below zero rejects the text at
  // once, and a nonzero count at the end rejects it too.
  int64_t depth = 0;
  // Inside a VTIMEZONE: the depth of its BEGIN, and its lines so far.
  int64_t zone_depth = -1;
  std::string zone;
  std::string line;

  auto take_line = [&]() -> bool {
    ++out.lines;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LineParts parts = split_line(line);
    std::string_view value = parts.value_start == std::string_view::npos
                                 ? std::string_view()
                                 : std::string_view(line).substr(parts.value_start);
    bool begins = parts.has_name && ascii_equal_ignoring_case(parts.name, "BEGIN");
    bool ends = parts.has_name && ascii_equal_ignoring_case(parts.name, "END");
    if (begins) ++depth;
    if (ends && --depth < 0) return false;
    // zone_depth holds the depth right after BEGIN:VTIMEZONE, so components nested inside the zone
    // stay in its text until the matching END.
    if (zone_depth < 0 && begins && ascii_equal_ignoring_case(value, "VTIMEZONE")) zone_depth = depth;
    std::string& target = zone_depth >= 0 ? zone : out.parser_text;
    // RRULE lines inside a time zone are kept verbatim in the zone text; only those outside are
    // replaced.
    const bool rule = zone_depth < 0 && parts.has_name && ascii_equal_ignoring_case(parts.name, "RRULE");
    if (zone_depth < 0 && parts.has_name &&
        (ascii_equal_ignoring_case(parts.name, "EXRULE") || ascii_equal_ignoring_case(parts.name, RULE_PROPERTY))) {
      // Never read; a line of the file that names our own property is not ours.
    } else if (rule && parts.value_start != std::string_view::npos) {
      // A rule value longer than the limit drops the whole line. Otherwise "RRULE:FREQ=DAILY"
      // becomes RULE_PROPERTY ":~0" when values was empty.
      if (value.size() <= MAX_PARSED_LINE_BYTES) {
        target += RULE_PROPERTY;
        target += ":~" + std::to_string(out.values.size()) + "\r\n";
        out.values.emplace_back(value);
      }
    } else if (zone_depth < 0 && parts.has_name && parts.value_start != std::string_view::npos &&
               is_referenced_property(parts.name)) {
      // Only the name, parameters and colon must fit the limit; the value is kept aside at any
      // length. Example: "SUMMARY:Sync" becomes "SUMMARY:~2" with values[2] = "Sync" when two
      // values came before.
      if (parts.value_start <= MAX_PARSED_LINE_BYTES) {
        target.append(line, 0, parts.value_start);
        target += "~" + std::to_string(out.values.size()) + "\r\n";
        out.values.emplace_back(value);
      }
    } else if (line.size() <= MAX_PARSED_LINE_BYTES) {
      target += line;
      target += "\r\n";
    }
    // Checked after the END is counted: depth has fallen below zone_depth only at the END closing
    // the VTIMEZONE itself.
    if (zone_depth >= 0 && ends && depth < zone_depth) {
      out.time_zones.push_back(std::move(zone));
      zone.clear();
      zone_depth = -1;
    }
    line.clear();
    return true;
  };

  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t feed = text.find('\n', i);
    std::size_t stop = feed == std::string_view::npos ? n : feed;
    line.append(text, i, stop - i);
    if (feed == std::string_view::npos) break;
    i = feed + 1;
    // A newline followed by a space or tab is a fold: the newline and that one leading character
    // are skipped, so "SUMMARY:Lo\r\n ng" becomes "SUMMARY:Long".
    if (i < n && (text[i] == ' ' || text[i] == '\t')) {
      // Folded: the carriage return of a CRLF fold goes too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++i;
      continue;
    }
    if (!take_line()) return std::nullopt;
  }
  // A last line without a trailing newline is still taken.
  if (!line.empty() && !take_line()) return std::nullopt;
  if (depth != 0) return std::nullopt;
  return out;
}

// "~3" with four values gives values[3]; a missing tilde, no digits, trailing characters or an
// index out of range give nullptr.
const std::string* referenced_value(const PreparedCalendarText& prepared, const char* value) {
  if (value == nullptr || value[0] != '~') return nullptr;
  std::string_view digits(value + 1);
  std::size_t index = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size() || index >= prepared.values.size()) return nullptr;
  return &prepared.values[index];
}

// Only the letters A to Z are folded; every other byte must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "\\", "\;" and "\," become the escaped character and "\n" or "\N" a newline; any other
// backslash, including a trailing one, is copied as it is.
std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char next = value[i + 1];
      if (next == '\\' || next == ';' || next == ',') {
        out.push_back(next);
        ++i;
        continue;
      }
      if (next == 'n' || next == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace pellora::platform::eventkit
