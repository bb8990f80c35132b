/*
 * Writes a JsonValue by walking its variant recursively into a json::Writer, with to_string
 * collecting the text in a fresh string.
 */
#include "helpers/mic-check/compact_json.h"

namespace pellora::mic_check {

void JsonValue::write_to(json::Writer& writer) const {
  if (std::holds_alternative<std::monostate>(value_)) {
    writer.null();
  } else if (const bool* b = std::get_if<bool>(&value_)) {
    writer.boolean(*b);
  } else if (const int64_t* n = std::get_if<int64_t>(&value_)) {
    writer.i64(*n);
  } else if (const Array* array = std::get_if<Array>(&value_)) {
    writer.begin_array();
    // Elements keep their vector order, and nested values recurse.
    for (const JsonValue& element : *array) element.write_to(writer);
    writer.end_array();
  } else {
    // Every other alternative was tested above, so only an Object reaches here, and the map yields
    // its keys sorted.
    writer.begin_object();
    for (const auto& [key, value] : std::get<Object>(value_)) {
      writer.key(key);
      value.write_to(writer);
    }
    writer.end_object();
  }
}

void JsonValue::write(std::string* out) const {
  json::Writer writer(out);
  write_to(writer);
}

std::string JsonValue::to_string() const {
  std::string out;
  write(&out);
  return out;
}

}  // namespace pellora::mic_check
