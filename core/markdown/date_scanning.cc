/*
 * Turns date texts into checked wall-clock times. validate range-checks raw Fields and folds
 * second 60 into a leap second, and seconds_of counts a wall-clock time as if it were UTC.
 * parse_strict_rfc3339 validates what the shared RFC 3339 scanner read and passes its offset along
 * unchanged. parse_local_form walks one strftime-like pattern over the whole text. Both parsers
 * end in validate, so a text that fits a form but names no real time, such as February 30 or hour
 * 24, yields nothing.
 */
#include "core/markdown/date_parts.h"

#include <cstdint>

#include "base/date_text.h"
#include "base/unicode_text.h"

namespace pellora::markdown {

// The day is checked against the month's length in that year, so "2024-02-30" fails here even
// though every field scanned.
std::optional<NaiveDateTime> validate(const Fields& f) {
  if (f.year < MIN_YEAR || f.year > MAX_YEAR || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > days_in_month(f.year, static_cast<unsigned>(f.month)) || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  NaiveDateTime t;
  t.year = static_cast<std::int32_t>(f.year);
  t.month = static_cast<std::uint8_t>(f.month);
  t.day = static_cast<std::uint8_t>(f.day);
  t.hour = static_cast<std::uint8_t>(f.hour);
  t.minute = static_cast<std::uint8_t>(f.minute);
  // Second 60 is held as 59 plus one whole second of nanoseconds, so 23:59:60.5 becomes 23:59:59
  // with 1,500,000,000, the leap-second form NaiveDateTime documents.
  t.second = static_cast<std::uint8_t>(f.second == 60 ? 59 : f.second);
  t.nanosecond = f.nanosecond + (f.second == 60 ? NANOS_PER_SECOND : 0);
  return t;
}

std::int64_t seconds_of(const NaiveDateTime& t) {
  // Example: 1970-01-02T01:00:00 gives 1 * 86400 + 3600 = 90000.
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

std::optional<std::pair<NaiveDateTime, std::int32_t>> parse_strict_rfc3339(std::string_view s) {
  std::optional<Rfc3339Fields> read = read_rfc3339_fields(s);
  if (!read) return std::nullopt;
  const Fields f{read->year, read->month, read->day, read->hour, read->minute, read->second, read->nanosecond};
  std::optional<NaiveDateTime> t = validate(f);
  if (!t) return std::nullopt;
  return std::make_pair(*t, read->offset_seconds);
}

std::optional<NaiveDateTime> parse_local_form(std::string_view s, std::string_view pattern) {
  Fields f;
  std::size_t i = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    char c = pattern[p];
    // A blank in the pattern matches any run of white space, including none, so "2024-05-01
    // 06:00:00" fits "%Y-%m-%d %H:%M:%S".
    if (c == ' ') {
      i += leading_whitespace_length(s.substr(i));
      continue;
    }
    if (c != '%') {
      // Literal characters must match exactly, so a lowercase "t" fits no local form.
      if (i >= s.size() || s[i] != c) return std::nullopt;
      ++i;
      continue;
    }
    char directive = pattern[++p];
    if (directive == '.') {
      ++p;  // "%.f": an optional fraction of the second
      // If the dot is followed by nothing read_fraction_digits accepts, this form fails and the
      // caller tries the next pattern.
      if (i < s.size() && s[i] == '.') {
        ++i;
        if (!read_fraction_digits(s, i, f.nanosecond)) return std::nullopt;
      }
      continue;
    }
    std::int64_t* field = nullptr;
    switch (directive) {
      case 'Y': field = &f.year; break;
      case 'm': field = &f.month; break;
      case 'd': field = &f.day; break;
      case 'H': field = &f.hour; break;
      case 'M': field = &f.minute; break;
      case 'S': field = &f.second; break;
      default: return std::nullopt;
    }
    // Only the year may carry a sign; one-digit fields such as "2024-5-1T6:0:0" are accepted.
    if (!scan_date_number(s, i, directive == 'Y' ? 4 : 2, directive == 'Y', *field)) return std::nullopt;
  }
  // The whole text must be used, so "2024-05-01T10:00" fails the date-only pattern on its leftover
  // characters.
  if (i != s.size()) return std::nullopt;
  return validate(f);
}

}  // namespace pellora::markdown
