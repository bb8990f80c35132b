// The pieces the front matter date readers share: the calendar range, the fields a text gives before they
// are checked, the scanners of the textual forms and the placing of instants in the local time zone.
// Internal to the markdown module.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/civil_date.h"
#include "base/date_text.h"
#include "core/markdown/dates.h"

namespace pellora::markdown {

// The calendar range a date text may name: the years the time zone library can represent.
inline constexpr std::int64_t MIN_YEAR = -32767;
inline constexpr std::int64_t MAX_YEAR = 32767;
inline constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;
inline constexpr std::int64_t MIN_SECONDS = days_from_civil(MIN_YEAR, 1, 1) * 86400;
inline constexpr std::int64_t MAX_SECONDS = days_from_civil(MAX_YEAR, 12, 31) * 86400 + 86399;

// The instants a date may hold: years 0000 to 9999, both in UTC and on the local wall clock, so that every
// date is written as RFC 3339 text with four digits of year and reads back as the same instant.
inline constexpr std::int64_t FIRST_HELD_SECOND = days_from_civil(0, 1, 1) * 86400;
inline constexpr std::int64_t LAST_HELD_SECOND = days_from_civil(9999, 12, 31) * 86400 + 86399;

// Fields as a text gave them, before validation.
struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::uint32_t nanosecond = 0;
};

// A valid date and time, second 60 becoming a leap second.
std::optional<NaiveDateTime> validate(const Fields& f);

// Seconds since 1970-01-01T00:00:00Z of a wall-clock time read as UTC.
std::int64_t seconds_of(const NaiveDateTime& t);

// ---- Scanning (date_scanning.cc; the digit scanners are base/date_text.h) ----

// The RFC 3339 form with its offset: YYYY-MM-DD, "T"/"t"/blank, hh:mm:ss, optional fraction, "Z"/"z"/±hh:mm.
std::optional<std::pair<NaiveDateTime, std::int32_t>> parse_strict_rfc3339(std::string_view s);

// One of FRONTMATTER_DATE_FORMATS against the whole text.
std::optional<NaiveDateTime> parse_local_form(std::string_view s, std::string_view pattern);

// ---- The process's local time zone (local_time_zone.cc) ----

// An instant with the local zone's offset at it; nothing when the instant or its local wall-clock time is
// outside the held range.
std::optional<LocalDateTime> at_local_offset(std::int64_t unix_seconds, std::uint32_t nanosecond);

// "local datetime `2024-03-10 02:30:00` does not exist": a wall-clock time no held instant has.
Error local_datetime_does_not_exist(const NaiveDateTime& local);

}  // namespace pellora::markdown
