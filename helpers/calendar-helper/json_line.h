// The calendar helper's JSON lines: compact objects written with the json module's writer, keys in the order
// written, and the escapes the desktop application's reader has always received from this helper, which
// are the writer's with one addition: every "/" in a value as "\/". Keys are the helper's own names.
// A text that is not valid UTF-8 cannot be encoded: the whole object fails, so that its line is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "json/writer.h"

namespace pellora::calendar_helper {

// Builds one JSON object member by member.
class JsonObjectWriter {
 public:
  JsonObjectWriter();
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, int64_t value);
  void texts(std::string_view key, const std::vector<std::string>& values);

  // The object's text, or none when a key or value was not UTF-8. Call once, after the last member.
  std::optional<std::string> finish();

 private:
  void string(std::string_view value);

  std::string out_;
  json::Writer writer_{&out_};
  bool failed_ = false;
};

}  // namespace pellora::calendar_helper
