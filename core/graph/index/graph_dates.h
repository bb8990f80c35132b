// Date texts of the graph index: the meeting date every row of a meeting carries, and the two
// readings of a due text (calendar date or RFC 3339 instant) that decide whether a commitment is
// overdue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/graph/index/wall_clock.h"
#include "core/markdown/dates.h"

namespace pellora::graph {

// RFC 3339 with the date's own offset: ‘2024-05-01T10:00:00+02:00’. The offset is ±HH:MM
// (rounded to the minute, "+00:00" for UTC, never "Z"); the fraction is written only when the
// sub-second part is not zero, in 3, 6 or 9 digits, the fewest that hold it exactly. A leap second
// is written as second 60. Years outside 0..9999 carry a sign.
std::string format_meeting_date(const markdown::LocalDateTime& date);

// An instant read from RFC 3339 text (‘2024-05-01T10:00:00.5Z’, ‘... +02:00’): "T", "t" or one
// blank between date and time, an optional fraction of any length (nanoseconds kept), "Z", "z" or
// ±HH:MM. Nothing when the text is anything else, or names no valid date and time.
struct Instant {
  int64_t unix_seconds = 0;
  uint32_t nanosecond = 0;  // at or above 1,000,000,000 inside a leap second

  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339_instant(std::string_view text);

// Days since 1970-01-01 of a text in the "%Y-%m-%d" form: white space allowed before each number,
// a year of up to four digits (any number after an explicit sign), month and day of one or two
// digits, and nothing after the day. Nothing when the text is not such a valid date.
std::optional<int64_t> parse_calendar_date_days(std::string_view text);

// Days since 1970-01-01 of the local calendar date of `date` (its instant plus its offset).
int64_t local_calendar_days(const markdown::LocalDateTime& date);

// The wall clock's current instant with the local zone's offset at that instant (the same zone
// rules the note dates are read with).
markdown::LocalDateTime local_now();

}  // namespace pellora::graph
