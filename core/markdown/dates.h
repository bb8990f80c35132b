// Front matter dates: an instant together with the local zone's offset at that instant.
//
// Notes are written by hand and by several tools, so a date may be an RFC 3339 time stamp, a local time stamp
// without offset or a bare calendar date; local values are placed in the process's local time zone (TZ when set,
// else /etc/localtime, else the system zone's name), looked up again at every conversion so that a change of TZ
// takes effect at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pellora::markdown {

// A moment and the local zone's offset at that moment. The local wall-clock time is the instant plus the
// offset. Whatever offset a text carried, the offset held here is always the local zone's.
struct LocalDateTime {
  // Seconds since 1970-01-01T00:00:00Z of the instant. A leap second counts as the second before it, with
  // `nanosecond` then at or above 1,000,000,000.
  std::int64_t unix_seconds = 0;
  std::uint32_t nanosecond = 0;  // 0 to 999,999,999, or up to 1,999,999,999 inside a leap second
  std::int32_t offset_seconds = 0;  // east of UTC

  bool operator==(const LocalDateTime&) const = default;
};

// A calendar date and wall-clock time without any offset.
struct NaiveDateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;   // 1 to 12
  std::uint8_t day = 1;     // 1 to the month's length
  std::uint8_t hour = 0;    // 0 to 23
  std::uint8_t minute = 0;  // 0 to 59
  std::uint8_t second = 0;  // 0 to 59; a leap second is 59 with nanosecond >= 1,000,000,000
  std::uint32_t nanosecond = 0;

  bool operator==(const NaiveDateTime&) const = default;
};

// Reads one front matter date text: trimmed of Unicode white space, then RFC 3339 with an offset, then the local
// forms of FRONTMATTER_DATE_FORMATS in order. Fails with "empty date", the invalid-date message, or the
// message of resolve_local_datetime for the first local form that matched.
Result<LocalDateTime> parse_frontmatter_local_datetime(std::string_view text);

// Places a wall-clock time in the local time zone. A time that occurs twice (the clock was set back) reads as
// the earlier instant; a time skipped by a forward change fails with "local datetime `...` does not exist".
Result<LocalDateTime> resolve_local_datetime(const NaiveDateTime& local);

// Finds the local time zone now (TZ, where /etc/localtime leads, /etc/timezone), loads it and the C
// library's, and keeps both for the rest of the process, for a process about to lose the right to
// open files (a sandboxed worker): later conversions read no file and look at TZ no more. False when
// it could not be loaded (memory ran out). Call it before other threads run.
bool pin_local_time_zone();

// Whether pin_local_time_zone has run: the C library's zone is then not to be set again (tzset).
bool local_time_zone_pinned();

// Appends a second's fraction of nanoseconds as "." and 3, 6 or 9 digits, the fewest that hold it exactly;
// nothing for 0.
void append_fraction_digits(std::string& out, std::uint32_t fraction);

// The local forms a date without offset may take, tried in this order.
inline constexpr std::string_view FRONTMATTER_DATE_FORMATS[] = {
    "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d",
};

}  // namespace pellora::markdown
