// The rule a time zone file states for the times after its last listed transition. Internal to the markdown
// module.
//
// A TZif file lists transitions only up to some year (2037 for most files) and ends with a POSIX TZ string such
// as "EST5EDT,M3.2.0,M11.1.0" that governs every later instant. The date/tz library reads the listed
// transitions but not that string, so without it every date after 2037 would keep the last listed offset (New
// York in standard time all year, Sydney in summer time all year).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellora::markdown {

class PosixTimeZone {
 public:
  // Parses a POSIX TZ string ("std offset [dst [offset] [,start[/time],end[/time]]]"); nothing when malformed.
  static std::optional<PosixTimeZone> parse(std::string_view text);

  // Whether the rule switches between two offsets each year.
  bool has_daylight_saving() const { return has_dst_; }

  // The offset east of UTC, in seconds, in force at an instant.
  std::int32_t offset_at(std::int64_t unix_seconds) const;

  // The offsets a wall-clock time (seconds since 1970-01-01 00:00 local) can have: 0, 1 or 2 of them, the one
  // giving the earlier instant first.
  struct LocalOffsets {
    int count = 0;
    std::int32_t offsets[2] = {0, 0};
  };
  LocalOffsets offsets_for_local(std::int64_t local_seconds) const;

  struct Transition {
    enum class Kind : std::uint8_t { JulianNoLeap, ZeroBasedDay, MonthWeekDay } kind = Kind::MonthWeekDay;
    int month = 0;
    int week = 0;
    int weekday = 0;
    int day = 0;
    std::int32_t time = 7200;  // local seconds after midnight, may be negative or beyond a day
  };

 private:
  std::int32_t std_offset_ = 0;
  std::int32_t dst_offset_ = 0;
  bool has_dst_ = false;
  Transition start_;
  Transition end_;
};

// The trailing TZ string of a TZif file's bytes; empty when there is none.
std::string_view tzif_footer(std::string_view file);

}  // namespace pellora::markdown
