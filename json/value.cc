/*
 * Parses JSON in two passes over the caller's text. Validator first checks the syntax of the whole
 * text without building anything. After that, each Value is a view of one value's raw bytes with
 * its depth and the depth limit, built by Scanner::at through skip_valid, which relies on that
 * check. Conversions decode from the raw bytes only when asked, and containers enforce the depth
 * limit only when opened. Array and Object iterate with an ElementCursor, and check_kept applies
 * the reading checks to kept values. Values point into the text, so the text must outlive them.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace pellora::json {
namespace {

// Exactly the four JSON whitespace bytes; any other byte, a form feed for example, is a syntax
// error where it appears.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, which callers treat as an invalid escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// Positions are byte offsets from the start of the text: "[1,]" fails with "expected value at byte
// 3", because after the comma the loop expects a value and the number reader meets the bracket.
Error error_at(std::string_view what, const char* at, const char* begin) {
  return make_error(std::string(what) + " at byte " + std::to_string(at - begin));
}

// The syntax check of a whole text. Iterative, so a deeply nested text costs one byte of stack
// per level on the heap instead of a call frame.
class Validator {
 public:
  Validator(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  // Returns the end of the one value starting at or after p (after leading space), or a failure.
  Result<const char*> value(const char* p) {
    std::vector<char> open;  // '[' or '{' for each container not yet closed
    for (;;) {
      // A value is expected at p.
      p = skip_space(p, end_);
      if (p == end_) return error_at("EOF while parsing a value", p, begin_);
      bool closed_now = false;
      switch (*p) {
        // An empty array counts as a finished value at once; otherwise p stays at the first
        // element, which the next turn of the loop parses.
        case '[':
          open.push_back('[');
          p = skip_space(p + 1, end_);
          if (p < end_ && *p == ']') {
            open.pop_back();
            ++p;
            closed_now = true;
          }
          break;
        // A non-empty object has its first key and colon consumed here, so the next turn of the
        // loop starts at a member value, just as for arrays.
        case '{':
          open.push_back('{');
          p = skip_space(p + 1, end_);
          if (p < end_ && *p == '}') {
            open.pop_back();
            ++p;
            closed_now = true;
          } else {
            Result<const char*> after = key(p);
            if (!after.ok()) return after;
            p = *after;
          }
          break;
        case '"': {
          Result<const char*> after = string(p);
          if (!after.ok()) return after;
          p = *after;
          closed_now = true;
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          Result<const char*> after = literal(p);
          if (!after.ok()) return after;
          p = *after;
          closed_now = true;
          break;
        }
        // Any byte that no other case claims lands here, so a stray character is reported by the
        // number reader as "expected value".
        default: {
          Result<const char*> after = number(p);
          if (!after.ok()) return after;
          p = *after;
          closed_now = true;
          break;
        }
      }
      if (!closed_now) continue;  // inside a new container, at its first element or member value
      // A value ended at p: continue with its container.
      for (;;) {
        // With no container left, the top-level value is complete; p is returned just past it, and
        // parse deals with what follows.
        if (open.empty()) return p;
        p = skip_space(p, end_);
        char container = open.back();
        if (p == end_) {
          return error_at(container == '[' ? "EOF while parsing a list" : "EOF while parsing an object", p,
                          begin_);
        }
        // After a comma the next value is mandatory, which refuses trailing commas; in an object
        // the key and colon are read first.
        if (*p == ',') {
          p = skip_space(p + 1, end_);
          if (container == '{') {
            Result<const char*> after = key(p);
            if (!after.ok()) return after;
            p = *after;
          }
          break;  // the next value
        }
        // Closing a container completes a value of the enclosing one, so the loop goes on looking
        // for that container's comma or closing bracket.
        if (*p == (container == '[' ? ']' : '}')) {
          open.pop_back();
          ++p;
          continue;
        }
        return error_at(container == '[' ? "expected `,` or `]`" : "expected `,` or `}`", p, begin_);
      }
    }
  }

 private:
  // A key and its colon; returns the position after the colon.
  Result<const char*> key(const char* p) {
    // p is already past space here, so this covers both a wrong token and a trailing comma in an
    // object.
    if (p == end_) return error_at("EOF while parsing an object", p, begin_);
    if (*p != '"') return error_at("key must be a string", p, begin_);
    Result<const char*> after = string(p);
    if (!after.ok()) return after;
    p = skip_space(*after, end_);
    if (p == end_) return error_at("EOF while parsing an object", p, begin_);
    if (*p != ':') return error_at("expected `:`", p, begin_);
    return p + 1;
  }

  // Escapes and control characters only: UTF-8 and surrogates are the business of whoever keeps
  // the string.
  Result<const char*> string(const char* p) {
    ++p;
    for (;;) {
      if (p == end_) return error_at("EOF while parsing a string", p, begin_);
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') return p + 1;
      // Raw bytes below 0x20 must be escaped inside a string, tabs and newlines included.
      if (c < 0x20) return error_at("control character (\\u0000-\\u001F) found while parsing a string", p, begin_);
      if (c != '\\') {
        ++p;
        continue;
      }
      // A backslash as the last byte leaves no room for its letter.
      if (end_ - p < 2) return error_at("EOF while parsing a string", end_, begin_);
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          break;
        case 'u':
          for (int i = 2; i < 6; ++i) {
            if (end_ - p <= i) return error_at("EOF while parsing a string", end_, begin_);
            if (hex_digit(p[i]) < 0) return error_at("invalid escape", p + i, begin_);
          }
          p += 6;
          break;
        default:
          return error_at("invalid escape", p + 1, begin_);
      }
    }
  }

  Result<const char*> literal(const char* p) {
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      // Only the first letter picks the word, so "nulx" fails here, while "nullx" passes and its x
      // is reported by the container loop or by parse.
      if (*p != word[0]) continue;
      if (static_cast<size_t>(end_ - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0) {
        return p + word.size();
      }
      return error_at("expected ident", p, begin_);
    }
    return error_at("expected value", p, begin_);
  }

  // Follows the JSON number grammar: an optional minus, then 0 alone or digits without a leading
  // zero, then an optional fraction and exponent, each needing at least one digit. The end is
  // returned without looking at the byte after it.
  Result<const char*> number(const char* p) {
    const char* start = p;
    if (*p == '-') ++p;
    if (p == end_ || !is_digit(*p)) {
      return error_at(start == p ? "expected value" : "invalid number", p, begin_);
    }
    // Leading zeros are refused: "01" fails at its second byte.
    if (*p == '0') {
      ++p;
      if (p < end_ && is_digit(*p)) return error_at("invalid number", p, begin_);
    } else {
      while (p < end_ && is_digit(*p)) ++p;
    }
    if (p < end_ && *p == '.') {
      ++p;
      // "1." and "1.e5" fail here.
      if (p == end_ || !is_digit(*p)) return error_at("invalid number", p, begin_);
      while (p < end_ && is_digit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !is_digit(*p)) return error_at("invalid number", p, begin_);
      while (p < end_ && is_digit(*p)) ++p;
    }
    return p;
  }

  const char* begin_;
  const char* end_;
};

// The end of the already validated value starting at p. Only a number can end the text, so only
// numbers look at `limit`.
const char* skip_valid(const char* p, const char* limit) {
  switch (*p) {
    case '"':
      // A backslash skips its next byte, so an escaped quote does not end the string; the loop
      // needs no end check because validation found the closing quote.
      for (++p;; ++p) {
        if (*p == '\\') {
          ++p;
        } else if (*p == '"') {
          return p + 1;
        }
      }
    case '[':
    case '{': {
      // level counts both bracket kinds together, which works because valid text nests them
      // properly. Strings are skipped whole by the recursive call, minus one for the loop's
      // increment, so brackets inside them are never counted.
      size_t level = 0;
      for (;; ++p) {
        char c = *p;
        if (c == '"') {
          p = skip_valid(p, limit) - 1;
        } else if (c == '[' || c == '{') {
          ++level;
        } else if (c == ']' || c == '}') {
          if (--level == 0) return p + 1;
        }
      }
    }
    // true and null are four bytes, false five.
    case 't':
    case 'n':
      return p + 4;
    case 'f':
      return p + 5;
    // A number may sit at the very end of the text, so limit keeps the scan inside it.
    default:
      while (p < limit && (is_digit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
      return p;
  }
}

// Reads the bytes of a valid number's decimal digits into a u64, or fails on overflow.
bool digits_to_u64(std::string_view digits, uint64_t* out) {
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: with 1844674407370955161 accumulated, a final 5 gives
    // 18446744073709551615 and succeeds, while a final 6 would pass the uint64_t maximum and
    // fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

uint32_t hex4(const char* p) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value * 16 + static_cast<uint32_t>(hex_digit(p[i]));
  return value;
}

Error invalid_type(const Value& value, std::string_view expected) {
  return make_error("invalid type: " + value.describe() + ", expected " + std::string(expected));
}

Error recursion_limit() { return make_error("recursion limit exceeded"); }

}  // namespace

// Builds views over text that Validator has accepted.
class Scanner {
 public:
  // The type comes from the first byte alone. A number is a float when its text holds '.', 'e' or
  // 'E', and negative when it starts with a minus, so "-0" is negative and "1e0" a float.
  static Value at(const char* p, const char* limit, uint32_t depth, uint32_t max_depth) {
    Value value;
    const char* end = skip_valid(p, limit);
    value.raw_ = std::string_view(p, static_cast<size_t>(end - p));
    value.depth_ = depth;
    value.max_depth_ = max_depth;
    switch (*p) {
      case '"': value.type_ = Type::kString; break;
      case '[': value.type_ = Type::kArray; break;
      case '{': value.type_ = Type::kObject; break;
      case 't': case 'f': value.type_ = Type::kBool; break;
      case 'n': value.type_ = Type::kNull; break;
      default:
        value.type_ = Type::kNumber;
        if (value.raw_.find_first_of(".eE") != std::string_view::npos) {
          value.number_class_ = NumberClass::kFloat;
        } else if (*p == '-') {
          value.number_class_ = NumberClass::kNegative;
        }
        break;
    }
    return value;
  }
};

Result<Value> parse(std::string_view text, uint32_t max_depth) {
  Validator validator(text);
  // Validation covers the whole text before any Value exists, so everything built afterwards can
  // skip without checks.
  Result<const char*> end = validator.value(text.data());
  if (!end.ok()) return std::move(end).take_error();
  const char* text_end = text.data() + text.size();
  const char* rest = skip_space(*end, text_end);
  // Space after the value is allowed and anything else fails: "1 2" gives "trailing characters at
  // byte 2".
  if (rest != text_end) return error_at("trailing characters", rest, text.data());
  // The top-level value starts after leading space at depth 1, so its entries are at depth 2.
  return Scanner::at(skip_space(text.data(), text_end), *end, 1, max_depth);
}

// Only booleans and numbers echo their text; strings and containers are named by kind, so messages
// never copy string contents.
std::string Value::describe() const {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean `" + std::string(raw_) + "`";
    case Type::kNumber:
      return (number_class_ == NumberClass::kFloat ? "floating point `" : "integer `") + std::string(raw_) + "`";
    case Type::kString: return "string";
    case Type::kArray: return "sequence";
    case Type::kObject: return "map";
  }
  return "value";
}

Result<bool> Value::to_bool() const {
  if (type_ != Type::kBool) return invalid_type(*this, "a boolean");
  // Validated text makes the first byte either t or f.
  return raw_[0] == 't';
}

Result<uint64_t> Value::to_u64(uint64_t max) const {
  auto expected = [max] { return "an integer from 0 to " + std::to_string(max); };
  // A float is a type error, while a minus sign, overflow or a value above max is a value error:
  // for a uint32_t target, "4294967296" gives "invalid value: integer `4294967296`, expected an
  // integer from 0 to 4294967295".
  if (type_ != Type::kNumber || number_class_ == NumberClass::kFloat) return invalid_type(*this, expected());
  uint64_t value = 0;
  if (number_class_ == NumberClass::kNegative || !digits_to_u64(raw_, &value) || value > max) {
    return make_error("invalid value: integer `" + std::string(raw_) + "`, expected " + expected());
  }
  return value;
}

Result<int64_t> Value::to_i64() const {
  if (type_ != Type::kNumber || number_class_ == NumberClass::kFloat) return invalid_type(*this, "an i64");
  bool negative = number_class_ == NumberClass::kNegative;
  uint64_t magnitude = 0;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The magnitude may exceed the int64_t maximum by one only when negative: "-9223372036854775808"
  // is accepted and "9223372036854775808" refused.
  if (!digits_to_u64(negative ? raw_.substr(1) : raw_, &magnitude) ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return make_error("invalid value: integer `" + std::string(raw_) + "`, expected an i64");
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negating in unsigned arithmetic keeps INT64_MIN free of overflow.
  return static_cast<int64_t>(~magnitude + 1);
}

// Integers are accepted as well as floats.
Result<double> Value::to_double() const {
  if (type_ != Type::kNumber) return invalid_type(*this, "f64");
  double value = 0;
  std::from_chars_result parsed = std::from_chars(raw_.data(), raw_.data() + raw_.size(), value);
  // The fallback below runs only when from_chars fails or gives a non-finite result.
  if (parsed.ec == std::errc() && std::isfinite(value)) return value;
  // Out of range: tell overflow from underflow by the decimal magnitude, the position of the first
  // significant digit relative to the point plus the exponent, both saturated.
  std::string_view rest = raw_;
  bool negative = !rest.empty() && rest[0] == '-';
  if (negative) rest.remove_prefix(1);
  int64_t magnitude = 0;
  bool seen_significant = false;
  bool after_point = false;
  size_t i = 0;
  // magnitude ends as the power of ten that puts the first significant digit just after the point:
  // "123.4" gives 3 and "0.001" gives -2.
  for (; i < rest.size() && rest[i] != 'e' && rest[i] != 'E'; ++i) {
    char c = rest[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen_significant) {
      if (c != '0') {
        seen_significant = true;
        if (!after_point) magnitude = 1;
      } else if (after_point) {
        --magnitude;
      }
    } else if (!after_point) {
      ++magnitude;
    }
  }
  // All-zero digits give a zero of the number's sign.
  if (!seen_significant) return negative ? -0.0 : 0.0;
  if (i < rest.size()) {
    ++i;
    bool exponent_negative = false;
    if (rest[i] == '+' || rest[i] == '-') exponent_negative = rest[i++] == '-';
    int64_t exponent = 0;
    for (; i < rest.size(); ++i) {
      // Saturating near a billion keeps the int64_t from overflowing, however long the exponent
      // is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (rest[i] - '0');
    }
    magnitude += exponent_negative ? -exponent : exponent;
  }
  // "1e999" gives 1 + 999 = 1000, above zero, so it is an overflow error; "1e-999" gives -998 and
  // reads as a signed zero.
  if (magnitude > 0) return make_error("number out of range: `" + std::string(raw_) + "`");
  return negative ? -0.0 : 0.0;
}

Result<std::string> Value::to_text() const {
  if (type_ != Type::kString) return invalid_type(*this, "a string");
  // Strips the quotes, which skip_valid includes in raw.
  std::string_view body = raw_.substr(1, raw_.size() - 2);
  // Escapes decode to whole UTF-8 sequences, so the decoded text is valid exactly when the raw
  // bytes around the escapes are.
  if (!is_valid_utf8(body)) return make_error("invalid unicode code point: string is not UTF-8");
  std::string out;
  out.reserve(body.size());
  const char* p = body.data();
  const char* end = body.data() + body.size();
  while (p < end) {
    // Runs without escapes are copied whole.
    const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (backslash == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, backslash);
    p = backslash + 1;
    char letter = *p++;
    switch (letter) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return make_error("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return make_error("lone leading surrogate in hex escape");
          uint32_t low = hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return make_error("lone leading surrogate in hex escape");
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      // The validator allows only these three letters here.
      default: out.push_back(letter); break;  // '"', '\\', '/'
    }
  }
  return out;
}

Result<Array> Value::to_array() const {
  if (type_ != Type::kArray) return invalid_type(*this, "a sequence");
  // The limit is checked when a container is opened, not at parse. With limit 1, the top-level
  // container at depth 1 opens but one nested inside it at depth 2 does not, and a deep value that
  // nobody opens passes.
  if (depth_ > max_depth_) return recursion_limit();
  Array array;
  array.value_ = *this;
  return array;
}

Result<Object> Value::to_object() const {
  if (type_ != Type::kObject) return invalid_type(*this, "a map");
  if (depth_ > max_depth_) return recursion_limit();
  Object object;
  object.value_ = *this;
  return object;
}

bool ElementCursor::start(const Value& container) {
  const std::string_view raw = container.raw();
  // limit points at the closing bracket, the last byte of raw, and entries sit one level deeper
  // than their container; an empty container yields no entry.
  limit = raw.data() + raw.size() - 1;
  depth = container.depth() + 1;
  max_depth = container.max_depth();
  const char* p = skip_space(raw.data() + 1, limit);
  at = p < limit ? p : nullptr;
  return at != nullptr;
}

bool ElementCursor::advance(const char* entry_end) {
  const char* p = skip_space(entry_end, limit);
  // In valid text, the byte after an entry and its space is either the closing bracket or a comma.
  at = p == limit ? nullptr : skip_space(p + 1, limit);  // past the comma
  return at != nullptr;
}

Array::Iterator Array::begin() const {
  Iterator it;
  // For an empty container the iterator is returned without loading an entry.
  if (it.cursor_.start(value_)) it.load();
  return it;
}

// Passing the cursor's limit stops a number at the closing bracket.
void Array::Iterator::load() { current_ = Scanner::at(cursor_.at, cursor_.limit, cursor_.depth, cursor_.max_depth); }

Array::Iterator& Array::Iterator::operator++() {
  if (cursor_.advance(current_.raw().data() + current_.raw().size())) load();
  return *this;
}

// Walks every element, so each call costs a full pass.
size_t Array::size() const {
  size_t count = 0;
  for (Iterator it = begin(); it != end(); ++it) ++count;
  return count;
}

Object::Iterator Object::begin() const {
  Iterator it;
  if (it.cursor_.start(value_)) it.load();
  return it;
}

void Object::Iterator::load() {
  const ElementCursor& c = cursor_;
  current_.key = Scanner::at(c.at, c.limit, c.depth, c.max_depth);
  const char* p = current_.key.raw().data() + current_.key.raw().size();
  p = skip_space(p, c.limit);
  // Key and value share the entry's depth.
  p = skip_space(p + 1, c.limit);  // past the colon
  current_.value = Scanner::at(p, c.limit, c.depth, c.max_depth);
}

Object::Iterator& Object::Iterator::operator++() {
  if (cursor_.advance(current_.value.raw().data() + current_.value.raw().size())) load();
  return *this;
}

size_t Object::size() const {
  size_t count = 0;
  for (Iterator it = begin(); it != end(); ++it) ++count;
  return count;
}

// Applies to a kept value the checks reading would apply: each string must decode, each number
// must convert to a finite double or underflow to zero, and each container must stay within the
// depth limit.
Status check_kept(const Value& value) {
  // One linear walk over the value's text; containers only change the depth, so nothing recurses.
  std::string_view raw = value.raw();
  const char* p = raw.data();
  const char* end = raw.data() + raw.size();
  uint32_t depth = value.depth();
  uint32_t level = 0;  // containers open around p
  while (p < end) {
    char c = *p;
    if (c == '[' || c == '{') {
      // A container opened at level L sits at depth depth + L. For a value at depth 2 with limit
      // 2, its own bracket passes and a bracket nested inside it fails.
      if (depth + level > value.max_depth()) return recursion_limit();
      ++level;
      ++p;
    } else if (c == ']' || c == '}') {
      --level;
      ++p;
    } else if (c == '"' || c == '-' || is_digit(c)) {
      // Strings and numbers are skipped whole after their check, so brackets inside strings never
      // change the level; literals and punctuation advance one byte at a time.
      Value item = Scanner::at(p, end, depth + level, 0);
      if (c == '"') {
        Result<std::string> text = item.to_text();
        if (!text.ok()) return std::move(text).take_error();
      } else {
        Result<double> number = item.to_double();
        if (!number.ok()) return std::move(number).take_error();
      }
      p += item.raw().size();
    } else {
      ++p;
    }
  }
  return Status();
}

}  // namespace pellora::json
