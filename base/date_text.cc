/*
 * Implements the shared digit scanners and the RFC 3339 reader. The scanners advance a local
 * index, or check the length first, and assign i and the output only at the end.
 * read_rfc3339_fields chains literal and these scanners in text order and gives up at the first
 * field that fails, so a partial match never yields fields.
 */
#include "base/date_text.h"

#include <climits>
#include <cstdint>

#include "base/unicode_text.h"

namespace pellora {
namespace {

bool literal(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

}  // namespace

bool read_fixed_digits(std::string_view s, size_t& i, size_t count, int64_t& out) {
  // Assumes i is at most s.size(). The size check comes first, so the digit loop never reads past
  // the end.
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
  // Pads the value to nine digits, so 25 becomes 250000000 nanoseconds.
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
    limit = SIZE_MAX;
  }
  size_t digits = 0;
  int64_t value = 0;
  while (at < s.size() && digits < limit && is_ascii_digit(s[at])) {
    // Refuses before value * 10 + 9 could pass INT64_MAX, so twenty nines fail rather than wrap.
    // value stays non-negative, so -value cannot overflow.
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

std::optional<Rfc3339Fields> read_rfc3339_fields(std::string_view s) {
  Rfc3339Fields f;
  size_t i = 0;
  if (!read_fixed_digits(s, i, 4, f.year) || !literal(s, i, '-') || !read_fixed_digits(s, i, 2, f.month) ||
      !literal(s, i, '-') || !read_fixed_digits(s, i, 2, f.day)) {
    return std::nullopt;
  }
  if (!(literal(s, i, 'T') || literal(s, i, 't') || literal(s, i, ' '))) return std::nullopt;
  if (!read_fixed_digits(s, i, 2, f.hour) || !literal(s, i, ':') || !read_fixed_digits(s, i, 2, f.minute) ||
      !literal(s, i, ':') || !read_fixed_digits(s, i, 2, f.second)) {
    return std::nullopt;
  }
  // A dot must be followed by at least one digit, so 10:00:00.Z fails.
  if (literal(s, i, '.') && !read_fraction_digits(s, i, f.nanosecond)) return std::nullopt;
  if (!(literal(s, i, 'Z') || literal(s, i, 'z'))) {
    int sign;
    constexpr std::string_view MINUS_SIGN = "\u2212";
    if (literal(s, i, '+')) {
      sign = 1;
    } else if (literal(s, i, '-')) {
      sign = -1;
    } else if (s.substr(i, MINUS_SIGN.size()) == MINUS_SIGN) {
      i += MINUS_SIGN.size();
      sign = -1;
    } else {
      return std::nullopt;
    }
    int64_t hours, minutes;
    if (!read_fixed_digits(s, i, 2, hours) || !literal(s, i, ':') || !read_fixed_digits(s, i, 2, minutes)) {
      return std::nullopt;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    // +02:30 gives 2*3600 + 30*60 = 9000 seconds. The caps of 23 and 59 keep the value well inside
    // int32_t.
    f.offset_seconds = static_cast<int32_t>(sign * (hours * 3600 + minutes * 60));
  }
  // Any trailing text, even one blank after Z, rejects the whole string.
  if (i != s.size()) return std::nullopt;
  return f;
}

}  // namespace pellora
