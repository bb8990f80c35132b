/*
 * Digit scanners shared by the date readers: fixed-width fields, nanosecond fractions and
 * strftime-style numbers. Each advances the caller's index only when it succeeds.
 */
#include "core/base/date_text.h"

#include <climits>
#include <cstdint>

#include "core/base/unicode_text.h"

namespace pellora {

bool read_fixed_digits(std::string_view s, size_t& i, size_t count, int64_t& out) {
  // Fails before reading if fewer than `count` bytes remain; a non-digit also fails and leaves `i`
  // where it was. Assumes `i` is at most s.size().
  if (s.size() - i < count) return false;
  int64_t value = 0;
  for (size_t k = 0; k < count; ++k) {
    if (!is_ascii_digit(s[i + k])) return false;
    value = value * 10 + (s[i + k] - '0');
  }
  i += count;
  out = value;
  return true;
}

bool read_fraction_digits(std::string_view s, size_t& i, uint32_t& nanos) {
  size_t at = i;
  uint32_t value = 0;
  size_t digits = 0;
  while (at < s.size() && is_ascii_digit(s[at])) {
    if (digits < 9) {
      value = value * 10 + static_cast<uint32_t>(s[at] - '0');
      ++digits;
    }
    ++at;
  }
  if (at == i) return false;
  // Pads to nine digits: ".5" reads value 5 with one digit, then eight multiplications by 10 give
  // 500000000 nanoseconds.
  for (; digits < 9; ++digits) value *= 10;
  i = at;
  nanos = value;
  return true;
}

bool scan_date_number(std::string_view s, size_t& i, size_t max_digits, bool signed_year, int64_t& out) {
  size_t at = i + leading_whitespace_length(s.substr(i));
  bool negative = false;
  size_t limit = max_digits;
  if (signed_year && at < s.size() && (s[at] == '+' || s[at] == '-')) {
    negative = s[at] == '-';
    ++at;
    // An explicit sign lifts the digit limit, so only the overflow check below bounds the year.
    limit = SIZE_MAX;
  }
  size_t digits = 0;
  int64_t value = 0;
  while (at < s.size() && digits < limit && is_ascii_digit(s[at])) {
    // Stops before value * 10 + 9 could pass INT64_MAX, so a long digit run fails instead of
    // wrapping.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (s[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0) return false;
  i = at;
  out = negative ? -value : value;
  return true;
}

}  // namespace pellora
