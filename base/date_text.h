// The digit scanners the date readers share. Each reads from `s` at `i` and moves `i` past what it read
// only when it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellora {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` ASCII digits.
bool read_fixed_digits(std::string_view s, size_t& i, size_t count, int64_t& out);

// One or more fraction digits; the first nine make the nanoseconds, further digits are read and dropped.
bool read_fraction_digits(std::string_view s, size_t& i, uint32_t& nanos);

// A number in the strftime manner: Unicode white space first, then one to `max_digits` digits; for a
// year, any number of digits after an explicit sign. Fails past the int64_t range.
bool scan_date_number(std::string_view s, size_t& i, size_t max_digits, bool signed_year, int64_t& out);

// The fields of an RFC 3339 date and time with its offset, as the text gives them.
struct Rfc3339Fields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int32_t offset_seconds = 0;  // east of UTC
};

// The whole text as YYYY-MM-DD, "T", "t" or a blank, hh:mm:ss, an optional fraction, then "Z", "z" or a sign
// ("+", "-" or U+2212 MINUS SIGN) and hh:mm with hh at most 23 and mm at most 59. The date and time fields
// are not checked against the calendar: each reader holds them to its own range.
std::optional<Rfc3339Fields> read_rfc3339_fields(std::string_view s);

}  // namespace pellora
