// Exact compact JSON writing. Output is byte for byte fixed, because peers compare it and the
// response budgets count it:
// - no whitespace; "," between members and elements, ":" between key and value;
// - keys in the order the caller writes them;
// - strings: '"' and '\\' escaped with a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n \f \r;
//   every other byte below 0x20 as \u00xx with lower-case hex; everything else (the slash, 0x7F,
//   non-ASCII) as its own bytes. The writer does not check UTF-8: a caller whose text may not be
//   UTF-8 checks it first with is_valid_utf8 (json/value.h);
// - integers in decimal without leading zeros, "-" before negative values;
// - finite doubles in the shortest digits that read back to the same value (std::to_chars), laid
//   out as 0.0, 0.25, 0.00001, 12.5, 3.0, 1500.0, 1e+16, 1.5e-6 (fixed notation for decimal
//   exponents -5 to 15, always with a point; otherwise d[.ddd]e[+-]x); "-" for negative values and
//   negative zero; NaN and the infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::json {

// Appends one JSON text to a caller's string. Commas and colons are placed by the writer; the
// caller supplies a well-nested sequence of calls (each key inside an object followed by exactly
// one value). The output string must outlive the writer.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(uint64_t value);
  void i64(int64_t value);
  void f64(double value);
  void boolean(bool value);
  void null();
  // Inserts a value that is already valid compact JSON (written by another Writer, for example)
  // exactly as given.
  void raw(std::string_view json);

 private:
  void before_value();

  std::string* out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// The same encodings without comma placement.
void append_string(std::string* out, std::string_view text);
void append_double(std::string* out, double value);

}  // namespace pellora::json
