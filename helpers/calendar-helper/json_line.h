// The calendar helper's JSON lines: compact objects, keys in the order written, and the escapes the
// desktop application's reader has always received from this helper:
// - '"' and '\' with a backslash, and every "/" as "\/";
// - 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n \f \r, every other byte below 0x20 as \u00xx (lower-case hex);
// - everything else, non-ASCII included, as its own UTF-8 bytes.
// A text that is not valid UTF-8 cannot be encoded: the whole object fails, so that its line is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::calendar_helper {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Builds one JSON object member by member.
class JsonObjectWriter {
 public:
  JsonObjectWriter();

  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, int64_t value);
  void texts(std::string_view key, const std::vector<std::string>& values);

  // The object's text, or none when a key or value was not UTF-8. Call once, after the last member.
  std::optional<std::string> finish();

 private:
  void key(std::string_view name);
  void append_string(std::string_view value);

  std::string out_;
  bool first_ = true;
  bool failed_ = false;
};

}  // namespace pellora::calendar_helper
