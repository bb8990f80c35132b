/*
 * Parses speech worker JSON under a fixed nesting limit and refuses repeated keys within one
 * object.
 */
#include "native/speech_bridge/speech_json.h"

#include <set>
#include <string>
#include <string_view>

namespace pellora::apple_speech_worker {

Result<json::Value> parse_speech_json(std::span<const uint8_t> bytes) {
  return json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     SPEECH_JSON_MAX_DEPTH);
}

Status reject_repeated_keys(const json::Value& value) {
  if (value.type() != json::Type::kObject) return Status::success();
  auto object = value.to_object();
  if (!object.ok()) return std::move(object).take_error();
  std::set<std::string, std::less<>> keys;
  for (const json::Member& member : *object) {
    auto key = member.key.to_text();
    if (!key.ok()) return std::move(key).take_error();
    // insert reports false for a key already seen, so the first repeat fails the whole object;
    // nested objects are not examined here.
    if (!keys.insert(std::move(*key)).second) return make_error("repeated key");
  }
  return Status::success();
}

}  // namespace pellora::apple_speech_worker
