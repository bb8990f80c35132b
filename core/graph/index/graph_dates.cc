/*
 * Converts the graph's date texts to and from numbers. It writes a LocalDateTime as RFC 3339 text
 * in its own offset, reads RFC 3339 instants into Unix seconds, and reads plain calendar dates
 * into days since 1970. Each conversion goes through the civil-date helpers, with floor_div, so
 * instants before 1970 fall on the earlier day. local_now formats the current UTC instant and
 * reads it back through the note-date reader, so it relies on the formatter and that reader
 * agreeing on the text.
 */
#include "core/graph/index/graph_dates.h"

#include <cstdio>

#include "base/civil_date.h"
#include "base/date_text.h"
#include "core/graph/index/text_keys.h"

namespace pellora::graph {
namespace {

constexpr uint32_t NANOS_PER_SECOND = 1'000'000'000;
constexpr int64_t SECONDS_PER_DAY = 86'400;
// The calendar range the due-date reading accepts; beyond it a text is no date.
constexpr int64_t MIN_CALENDAR_YEAR = -262'144;
constexpr int64_t MAX_CALENDAR_YEAR = 262'143;

// Advances `i` past `c` only when `c` is the next character; otherwise `i` stays where it was.
bool literal(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// Checks the day against days_in_month, so 2024-02-30 and 2023-02-29 fail while 2024-02-29 passes.
bool valid_date(int64_t year, int64_t month, int64_t day) {
  return year >= MIN_CALENDAR_YEAR && year <= MAX_CALENDAR_YEAR && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, static_cast<unsigned>(month));
}

}  // namespace

std::string format_meeting_date(const markdown::LocalDateTime& date) {
  // A nanosecond value of 1e9 or more marks a leap second. For example, 1'500'000'000 gives leap
  // and a fraction of 500'000'000, and the 59th second is then written as 60.
  const bool leap = date.nanosecond >= NANOS_PER_SECOND;
  const uint32_t fraction = date.nanosecond % NANOS_PER_SECOND;
  const int64_t local = date.unix_seconds + date.offset_seconds;
  // Floor division: Unix second -1 gives day -1 and second of day 86399, that is
  // 1969-12-31T23:59:59.
  const int64_t days = floor_div(local, SECONDS_PER_DAY);
  const int64_t second_of_day = local - days * SECONDS_PER_DAY;
  const CivilDate civil = civil_from_days(days);

  char year[24];
  if (civil.year >= 0 && civil.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(civil.year));
  } else {
    // With the sign and a width of 5, year 10000 prints as "+10000" and year -1 as "-0001".
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(civil.year));
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s-%02u-%02uT%02u:%02u:%02u", year, civil.month, civil.day,
                static_cast<unsigned>(second_of_day / 3600), static_cast<unsigned>(second_of_day / 60 % 60),
                static_cast<unsigned>(second_of_day % 60) + (leap ? 1u : 0u));
  std::string out = text;
  markdown::append_fraction_digits(out, fraction);
  const int64_t offset = date.offset_seconds;
  // Rounds the absolute offset to the nearest minute before the sign is written; 19800 s gives
  // (19800 + 30) / 60 = 330 minutes, printed as "+05:30".
  const int64_t minutes = ((offset < 0 ? -offset : offset) + 30) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  out += zone;
  return out;
}

std::optional<Instant> parse_rfc3339_instant(std::string_view s) {
  const std::optional<Rfc3339Fields> read = read_rfc3339_fields(s);
  if (!read) return std::nullopt;
  const auto [year, month, day, hour, minute, second, nanos, offset] = *read;
  // Second 60 is accepted only as a leap second; hour 24 and any invalid calendar day are
  // rejected.
  if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const bool leap = second == 60;
  const int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                            SECONDS_PER_DAY +
                        hour * 3600 + minute * 60 + (leap ? 59 : second);
  // Subtracting the offset turns local time into UTC: 10:00 at -04:00 becomes 14:00Z.
  return Instant{local - offset, nanos + (leap ? NANOS_PER_SECOND : 0)};
}

std::optional<int64_t> parse_calendar_date_days(std::string_view s) {
  size_t i = 0;
  int64_t year, month, day;
  // The year is scanned with width 4 and its sign flag; month and day with width 2.
  if (!scan_date_number(s, i, 4, true, year) || !literal(s, i, '-') || !scan_date_number(s, i, 2, false, month) ||
      !literal(s, i, '-') || !scan_date_number(s, i, 2, false, day)) {
    return std::nullopt;
  }
  // Rejects anything left after the day, so "2024-03-01 " fails.
  if (i != s.size() || !valid_date(year, month, day)) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

int64_t local_calendar_days(const markdown::LocalDateTime& date) {
  // Floor division, so a local time before 1970 counts toward the earlier day.
  return floor_div(date.unix_seconds + date.offset_seconds, SECONDS_PER_DAY);
}

markdown::LocalDateTime local_now() {
  const int64_t total_ns = wall_now().time_since_epoch().count();
  const int64_t seconds = floor_div(total_ns, NANOS_PER_SECOND);
  // Splitting with floor_div keeps the nanoseconds in 0..999,999,999 even for instants before
  // 1970.
  const auto nanos = static_cast<uint32_t>(total_ns - seconds * NANOS_PER_SECOND);
  // Read back through the note-date reader so that "now" carries exactly the offset a note dated
  // at this instant would carry.
  const markdown::LocalDateTime utc{seconds, nanos, 0};
  if (Result<markdown::LocalDateTime> local = markdown::parse_frontmatter_local_datetime(format_meeting_date(utc));
      local.ok()) {
    return *local;
  }
  // If the text cannot be read back, the UTC value with offset zero is returned.
  return utc;
}

}  // namespace pellora::graph
