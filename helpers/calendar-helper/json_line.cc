/*
 * Builds one JSON object as text, key by key. It escapes each string and records any text that is
 * not UTF-8, so that finish refuses the whole object. Callers add fields in the order they should
 * appear, then call finish once.
 */
#include "helpers/calendar-helper/json_line.h"

#include <charconv>

#include "platform/eventkit/utf8_text.h"

namespace pellora::calendar_helper {

bool is_valid_utf8(std::string_view text) { return platform::eventkit::is_valid_utf8(text); }

JsonObjectWriter::JsonObjectWriter() : out_("{") {}

void JsonObjectWriter::key(std::string_view name) {
  // A comma goes before every key but the first.
  if (!first_) out_.push_back(',');
  first_ = false;
  append_string(name);
  out_.push_back(':');
}

void JsonObjectWriter::append_string(std::string_view value) {
  // An invalid text writes nothing and makes the whole object fail at finish.
  if (!is_valid_utf8(value)) {
    failed_ = true;
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out_.push_back('"');
  for (char c : value) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '/': out_ += "\\/"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ += "\\u00";
          out_.push_back(HEX[(c >> 4) & 0x0F]);
          out_.push_back(HEX[c & 0x0F]);
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
}

void JsonObjectWriter::text(std::string_view key_name, std::string_view value) {
  key(key_name);
  append_string(value);
}

void JsonObjectWriter::integer(std::string_view key_name, int64_t value) {
  key(key_name);
  // 24 bytes hold the 20 characters of INT64_MIN.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, end);
}

void JsonObjectWriter::texts(std::string_view key_name, const std::vector<std::string>& values) {
  key(key_name);
  out_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out_.push_back(',');
    append_string(values[i]);
  }
  out_.push_back(']');
}

std::optional<std::string> JsonObjectWriter::finish() {
  if (failed_) return std::nullopt;
  out_.push_back('}');
  // The text is moved out, so each writer is finished only once.
  return std::move(out_);
}

}  // namespace pellora::calendar_helper
