// The digit scanners the date readers share. Each reads from `s` at `i` and moves `i` past what it read
// only when it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace pellora
