/*
 * Serializes JSON into a caller's string: append_string and append_double produce the fixed byte
 * encodings for strings and doubles, and Writer places separators around them. Every Writer call
 * shares two flags. need_comma_ says a sibling value already ended at this nesting level, and
 * after_key_ says a key and colon were just written, so the next value takes no comma. Begin calls
 * clear need_comma_, while end calls and scalar values set it, so a closed nested container leaves
 * the right state for its parent.
 */
#include "json/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace pellora::json {

// Copies runs of bytes that need no escape with one append each, and escapes only bytes below
// 0x20, '"' and '\\'. For example, "a\"b" copies "a", writes \", then copies "b" after the loop.
void append_string(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The cast to unsigned char keeps bytes 0x80 and above out of the control range, so UTF-8
    // sequences pass through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case 0x08: out->append("\\b"); break;
      case 0x09: out->append("\\t"); break;
      case 0x0A: out->append("\\n"); break;
      case 0x0C: out->append("\\f"); break;
      case 0x0D: out->append("\\r"); break;
      default: {
        char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(escape, sizeof escape);
        break;
      }
    }
  }
  out->append(text.data() + run, text.size() - run);
  out->push_back('"');
}

void append_double(std::string* out, double value) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  // The sign is written here and the magnitude is formatted below through fabs, so negative zero
  // prints as -0.0.
  if (std::signbit(value)) out->push_back('-');
  if (value == 0) {
    out->append("0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, "d.ddde[+-]xx"; then lay them out ourselves.
  char buffer[64];
  std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  // 64 bytes hold any double in shortest scientific form, so to_chars cannot report a buffer that
  // is too small.
  assert(written.ec == std::errc());
  std::string_view scientific(buffer, static_cast<size_t>(written.ptr - buffer));
  size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e_at + 1);
  // from_chars does not accept a leading '+', so it is stripped here; a '-' stays and is parsed.
  if (exponent_text[0] == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // n counts the significant digits, at most 17 for a double. For example, 1500.0 arrives as
  // "1.5e+03", giving digits "15", exponent 3 and n 2.
  const int n = static_cast<int>(digits.size());

  // Exponents -5 to -1 put zeros after the point: 0.00001 arrives as "1e-05" and is written as
  // "0." plus four zeros plus "1".
  if (exponent >= -5 && exponent <= -1) {
    out->append("0.");
    out->append(static_cast<size_t>(-exponent - 1), '0');
    out->append(digits);
  } else if (exponent >= 0 && exponent <= n - 2) {
    out->append(digits, 0, static_cast<size_t>(exponent + 1));
    out->push_back('.');
    out->append(digits, static_cast<size_t>(exponent + 1));
  } else if (exponent >= n - 1 && exponent <= 15) {
    out->append(digits);
    out->append(static_cast<size_t>(exponent - n + 1), '0');
    out->append(".0");
  } else {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exponent < 0 ? '-' : '+');
    out->append(std::to_string(exponent < 0 ? -exponent : exponent));
  }
}

// Writes the comma that separates a value from its previous sibling, except right after a key,
// where key() has already placed any comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_->push_back(',');
  }
}

void Writer::begin_object() {
  before_value();
  out_->push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  assert(!after_key_);
  out_->push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_->push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  assert(!after_key_);
  out_->push_back(']');
  need_comma_ = true;
}

// A key writes its own comma. After {"a":1, key("b") emits ,"b": and before_value then adds
// nothing before the value of b.
void Writer::key(std::string_view name) {
  assert(!after_key_);
  if (need_comma_) out_->push_back(',');
  append_string(out_, name);
  out_->push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  need_comma_ = true;
}

void Writer::u64(uint64_t value) {
  before_value();
  char buffer[24];
  std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_->append(buffer, written.ptr);
  need_comma_ = true;
}

void Writer::i64(int64_t value) {
  before_value();
  char buffer[24];
  std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_->append(buffer, written.ptr);
  need_comma_ = true;
}

void Writer::f64(double value) {
  before_value();
  append_double(out_, value);
  need_comma_ = true;
}

void Writer::boolean(bool value) {
  before_value();
  out_->append(value ? "true" : "false");
  need_comma_ = true;
}

void Writer::null() {
  before_value();
  out_->append("null");
  need_comma_ = true;
}

// The text is appended without any check, so invalid JSON passed here yields invalid output.
void Writer::raw(std::string_view json) {
  before_value();
  out_->append(json);
  need_comma_ = true;
}

}  // namespace pellora::json
