#include "helpers/calendar-helper/json_line.h"

namespace pellora::calendar_helper {

JsonObjectWriter::JsonObjectWriter() { writer_.begin_object(); }

void JsonObjectWriter::string(std::string_view value) {
  if (!is_valid_utf8(value)) {
    failed_ = true;
    return;
  }
  // In the writer's form of a string a "/" stands only for itself, never inside another escape.
  std::string plain;
  json::append_string(&plain, value);
  std::string escaped;
  escaped.reserve(plain.size());
  for (char c : plain) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  writer_.raw(escaped);
}

void JsonObjectWriter::text(std::string_view key_name, std::string_view value) {
  writer_.key(key_name);
  string(value);
}

void JsonObjectWriter::integer(std::string_view key_name, int64_t value) {
  writer_.key(key_name);
  writer_.i64(value);
}

void JsonObjectWriter::texts(std::string_view key_name, const std::vector<std::string>& values) {
  writer_.key(key_name);
  writer_.begin_array();
  for (const std::string& value : values) string(value);
  writer_.end_array();
}

std::optional<std::string> JsonObjectWriter::finish() {
  if (failed_) return std::nullopt;
  writer_.end_object();
  return std::move(out_);
}

}  // namespace pellora::calendar_helper
