#include "helpers/mic-check/compact_json.h"

#include <cstdio>

namespace pellora::mic_check {
namespace {

void write_string(const std::string& text, std::string* out) {
  out->push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out->append(escaped);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

}  // namespace

void JsonValue::write(std::string* out) const {
  if (std::holds_alternative<std::monostate>(value_)) {
    out->append("null");
  } else if (const bool* b = std::get_if<bool>(&value_)) {
    out->append(*b ? "true" : "false");
  } else if (const int64_t* n = std::get_if<int64_t>(&value_)) {
    out->append(std::to_string(*n));
  } else if (const Array* array = std::get_if<Array>(&value_)) {
    out->push_back('[');
    for (size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out->push_back(',');
      (*array)[i].write(out);
    }
    out->push_back(']');
  } else {
    out->push_back('{');
    bool first = true;
    for (const auto& [key, value] : std::get<Object>(value_)) {
      if (!first) out->push_back(',');
      first = false;
      write_string(key, out);
      out->push_back(':');
      value.write(out);
    }
    out->push_back('}');
  }
}

std::string JsonValue::to_string() const {
  std::string out;
  write(&out);
  return out;
}

}  // namespace pellora::mic_check
