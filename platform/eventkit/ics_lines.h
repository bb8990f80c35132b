// Prepares an iCalendar file's text for libical.
//
// libical reads a long line in time that grows with the square of its length, drops the spaces at the end
// of text values, and expands every VTIMEZONE of every file again. So the text is first cut into its
// logical lines here (folds undone, in one pass), and libical gets:
//   - no line longer than MAX_PARSED_LINE_BYTES (longer lines are left out, except text values below);
//   - the values of the text properties the store reads replaced by a reference ("~" and a number) to
//     the value as written, which the reader decodes itself;
//   - no VTIMEZONE: each one is handed back as its own text, so that a time-zone definition that many
//     files share is read once per query;
//   - an event's RRULE as a RULE_PROPERTY referencing the rule as written, and no EXRULE: libical holds
//     every rule it parses in some 2.6 KB, so that a file of short rules would take gigabytes; the reader
//     parses each rule when it expands it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform::eventkit {

// About a thousand times the longest line real calendar programs write outside of text values and inline
// attachments; a line this long still parses in well under a millisecond.
inline constexpr std::size_t MAX_PARSED_LINE_BYTES = 64u << 10;

// The property that stands for an event's RRULE in parser_text.
inline constexpr const char* RULE_PROPERTY = "X-PELLORA-RULE";

struct PreparedCalendarText {
  std::string parser_text;                // what libical reads
  std::vector<std::string> values;        // the values referenced from parser_text, escapes intact
  std::vector<std::string> time_zones;    // each VTIMEZONE's lines, BEGIN and END included, CRLF after each
  std::size_t lines = 0;                  // logical lines, those of the VTIMEZONEs included
};

// None when libical would misread the text: an END that closes nothing or a component left open (libical
// reports those on the process's standard error, which is the program's). Lines are read as libical reads
// them: up to the first NUL, split at line feeds, a line feed followed by a space or tab folding the next
// line into this one (a carriage return before such a line feed goes with it), one carriage return at the
// end of a line dropped.
std::optional<PreparedCalendarText> prepare_calendar_text(std::string_view text);

// The value a reference in parser_text stands for, or none when `value` is no reference.
const std::string* referenced_value(const PreparedCalendarText& prepared, const char* value);

// ASCII letters compared without regard to case, as iCalendar compares names and addresses.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// A TEXT value with its escapes undone: "\\", "\;", "\," and "\n" or "\N"; any other backslash stays.
std::string unescape_text(std::string_view value);

}  // namespace pellora::platform::eventkit
