/*
 * Parses a date-time written as year-month-day, then a T, t or space, then hour:minute:second, an
 * optional fraction and a zone, into a LocalDateTime. RelaxedParser walks the string with one
 * cursor, i_. Each step reads its piece and moves the cursor past it, so the order of calls in
 * parse is the order of the text. Spaces may surround the zone, a zone is required, and any input
 * left after it fails.
 */
#include "core/markdown/date_parts.h"

#include "base/unicode_text.h"
#include "core/markdown/readers.h"

namespace pellora::markdown {
namespace {

class RelaxedParser {
 public:
  explicit RelaxedParser(std::string_view s) : s_(s) {}

  Result<LocalDateTime> parse() {
    Fields f;
    PELLORA_RETURN_IF_ERROR(number(4, true, f.year));
    PELLORA_RETURN_IF_ERROR(literal('-'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.month));
    PELLORA_RETURN_IF_ERROR(literal('-'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.day));
    // The separator is checked by hand because it may be any of three characters, while literal
    // accepts exactly one.
    if (i_ >= s_.size()) return too_short();
    if (s_[i_] != 'T' && s_[i_] != 't' && s_[i_] != ' ') return invalid();
    ++i_;
    PELLORA_RETURN_IF_ERROR(number(2, false, f.hour));
    PELLORA_RETURN_IF_ERROR(literal(':'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.minute));
    PELLORA_RETURN_IF_ERROR(literal(':'));
    PELLORA_RETURN_IF_ERROR(number(2, false, f.second));
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      // A dot must be followed by at least one byte; read_fraction_digits judges the rest.
      if (i_ >= s_.size()) return too_short();
      if (!read_fraction_digits(s_, i_, f.nanosecond)) return invalid();
    }
    skip_space();
    std::int32_t offset = 0;
    PELLORA_RETURN_IF_ERROR(zone_offset(offset));
    skip_space();
    if (i_ != s_.size()) return make_error("trailing input");
    std::optional<NaiveDateTime> t = validate(f);
    if (!t) return out_of_range();
    // Subtracting the offset gives the reading at offset zero: 12:00:00+02:00 has offset 7200 and
    // becomes 10:00:00. A failed field check and a failed shift both report out of range.
    std::optional<LocalDateTime> result = at_local_offset(seconds_of(*t) - offset, t->nanosecond);
    if (!result) return out_of_range();
    return *result;
  }

 private:
  static Error too_short() { return make_error("premature end of input"); }
  static Error invalid() { return make_error("input contains invalid characters"); }
  static Error out_of_range() { return make_error("input is out of range"); }

  void skip_space() { i_ += leading_whitespace_length(s_.substr(i_)); }

  Status literal(char c) {
    if (i_ >= s_.size()) return too_short();
    if (s_[i_] != c) return invalid();
    ++i_;
    return Status();
  }

  // On success the cursor moves past the number. On failure the error is sorted: end of input, or
  // a year sign with nothing after it, reads as too short. A year sign followed by a digit that
  // was still refused reads as out of range, and anything else as invalid.
  Status number(std::size_t max_digits, bool signed_year, std::int64_t& out) {
    std::size_t at = i_;
    if (scan_date_number(s_, at, max_digits, signed_year, out)) {
      i_ = at;
      return Status();
    }
    skip_space();
    if (i_ >= s_.size()) return too_short();
    if (signed_year && (s_[i_] == '+' || s_[i_] == '-') && i_ + 1 >= s_.size()) return too_short();
    if (signed_year && (s_[i_] == '+' || s_[i_] == '-') && is_ascii_digit(s_[i_ + 1])) return out_of_range();
    return invalid();
  }

  // Accepts Z or z, UTC in any letter case, or a sign with HH, an optional colon and MM. For
  // example, "-05:30" gives -(5*3600 + 30*60) = -19800 and "+0530" gives 19800.
  Status zone_offset(std::int32_t& offset) {
    if (i_ >= s_.size()) return too_short();
    std::string_view rest = s_.substr(i_);
    if (rest.front() == 'Z' || rest.front() == 'z') {
      ++i_;
      offset = 0;
      return Status();
    }
    if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'T' || rest[1] == 't') &&
        (rest[2] == 'C' || rest[2] == 'c')) {
      i_ += 3;
      offset = 0;
      return Status();
    }
    int sign;
    if (rest.front() == '+') {
      sign = 1;
    } else if (rest.front() == '-') {
      sign = -1;
    } else {
      return invalid();
    }
    ++i_;
    std::int64_t hours = 0, minutes = 0;
    PELLORA_RETURN_IF_ERROR(two_digits(hours));
    if (i_ < s_.size() && s_[i_] == ':') ++i_;
    PELLORA_RETURN_IF_ERROR(two_digits(minutes));
    // The range check comes after both fields are read, so "+24:00" is out of range rather than
    // invalid.
    if (hours > 23 || minutes > 59) return out_of_range();
    offset = static_cast<std::int32_t>(sign * (hours * 3600 + minutes * 60));
    return Status();
  }

  // Consumes exactly two ASCII digits, then computes the value from the two bytes just passed:
  // "07" gives 0*10+7 = 7.
  Status two_digits(std::int64_t& out) {
    for (int k = 0; k < 2; ++k) {
      if (i_ >= s_.size()) return too_short();
      if (!is_ascii_digit(s_[i_])) return invalid();
      ++i_;
    }
    out = (s_[i_ - 2] - '0') * 10 + (s_[i_ - 1] - '0');
    return Status();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<LocalDateTime> parse_relaxed_rfc3339(std::string_view text) { return RelaxedParser(text).parse(); }

}  // namespace pellora::markdown
