#include "core/markdown/yaml_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

// The plain scalar rules of the YAML core schema as the note model reads them: which texts are null, booleans,
// integers and floats, and the count and ratio numbers read from them.

namespace pellora::markdown {
namespace {

bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = false;
    switch (base) {
      case 2:
        ok = c == '0' || c == '1';
        break;
      case 8:
        ok = c >= '0' && c <= '7';
        break;
      case 10:
        ok = c >= '0' && c <= '9';
        break;
      default:
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    if (!ok) return false;
  }
  return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Optional "-", digits with an optional fraction (not both sides of the point empty), optional exponent.
// `needs_point_or_exponent` asks for a fraction or an exponent to be present.
bool is_decimal_number(std::string_view text, bool needs_point_or_exponent) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t int_digits = 0;
  while (i < text.size() && is_decimal_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool point = false;
  if (i < text.size() && text[i] == '.') {
    point = true;
    ++i;
    while (i < text.size() && is_decimal_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_decimal_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != text.size()) return false;
  return !needs_point_or_exponent || point || exponent;
}

bool is_special_float(std::string_view text) {
  std::string_view unsigned_text = text;
  if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) {
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") return true;
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

}  // namespace

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_null_form(const YamlNode& n, std::string_view text) {
  return n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.tag == TagKind::None && is_null_text(text);
}

ScalarKind resolve_plain_scalar(std::string_view text) {
  if (is_null_text(text)) return ScalarKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return ScalarKind::Bool;
  }
  if (text.size() > 2 && text[0] == '0') {
    std::string_view digits = text.substr(2);
    if ((text[1] == 'x' && all_digits(digits, 16)) || (text[1] == 'o' && all_digits(digits, 8)) ||
        (text[1] == 'b' && all_digits(digits, 2))) {
      return ScalarKind::Int;
    }
  }
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (all_digits(digits, 10)) {
    // A leading zero followed by more digits is not a YAML integer.
    return digits.size() > 1 && digits.front() == '0' ? ScalarKind::Text : ScalarKind::Int;
  }
  if (is_special_float(text)) return ScalarKind::Float;
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  // Only a finite value is a number: "1e400" stays text, and so does a doubled sign ("+-1.5").
  if (is_decimal_number(number, true) && parse_ratio_text(text).has_value()) return ScalarKind::Float;
  return ScalarKind::Text;
}

std::optional<std::uint64_t> parse_count_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
    if (!all_digits(text, base)) return std::nullopt;
  } else {
    if (!all_digits(text, 10)) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_ratio_text(std::string_view whole) {
  std::string_view text = whole;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF") return std::numeric_limits<float>::infinity();
  if (whole == "-.inf" || whole == "-.Inf" || whole == "-.INF") return -std::numeric_limits<float>::infinity();
  if (whole == ".nan" || whole == ".NaN" || whole == ".NAN") return std::numeric_limits<float>::quiet_NaN();
  if (!is_decimal_number(text, false)) return std::nullopt;

  const bool negative = text.front() == '-';
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Either too large (refused) or too small for a double, and then far too small for a float: zero. The
    // decimal exponent of the first significant digit tells which.
    std::string_view mantissa = text.substr(negative ? 1 : 0);
    std::string_view exponent_text;
    if (std::size_t e = mantissa.find_first_of("eE"); e != std::string_view::npos) {
      exponent_text = mantissa.substr(e + 1);
      mantissa = mantissa.substr(0, e);
    }
    std::size_t point = mantissa.find('.');
    std::string_view whole_part = mantissa.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    long long magnitude = 0;
    if (std::size_t first = whole_part.find_first_not_of('0'); first != std::string_view::npos) {
      magnitude = static_cast<long long>(whole_part.size() - first);
    } else {
      std::size_t first_fraction = fraction.find_first_not_of('0');
      magnitude = -static_cast<long long>(first_fraction == std::string_view::npos ? 0 : first_fraction);
    }
    long long exponent = 0;
    bool exponent_negative = !exponent_text.empty() && exponent_text.front() == '-';
    if (!exponent_text.empty() && (exponent_text.front() == '-' || exponent_text.front() == '+')) {
      exponent_text.remove_prefix(1);
    }
    // Saturate: only the sign of the total matters once it is this large.
    for (char c : exponent_text) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    if (exponent_negative) exponent = -exponent;
    if (magnitude + exponent > 0) return std::nullopt;
    return negative ? -0.0f : 0.0f;
  }
  if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
  // Rounding to nearest: values at or beyond the midpoint between FLT_MAX and the next power of two become
  // infinities; the cast below would be undefined for them.
  constexpr double FLOAT_OVERFLOW = 0x1.ffffffp+127;
  if (value >= FLOAT_OVERFLOW) return std::numeric_limits<float>::infinity();
  if (value <= -FLOAT_OVERFLOW) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace pellora::markdown
