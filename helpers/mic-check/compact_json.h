// The few JSON values the helper writes (null, booleans, integers, arrays, objects) and their compact
// text, written with the json module's writer: no spaces, object keys in byte order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "json/writer.h"

namespace pellora::mic_check {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;  // std::map keeps the keys sorted

  JsonValue() = default;  // null
  explicit JsonValue(bool value) : value_(value) {}
  explicit JsonValue(int64_t value) : value_(value) {}
  explicit JsonValue(Array value) : value_(std::move(value)) {}
  explicit JsonValue(Object value) : value_(std::move(value)) {}

  bool operator==(const JsonValue&) const = default;

  // Appends the compact text of the value.
  void write(std::string* out) const;
  std::string to_string() const;

 private:
  void write_to(json::Writer& writer) const;

  std::variant<std::monostate, bool, int64_t, Array, Object> value_;
};

}  // namespace pellora::mic_check
