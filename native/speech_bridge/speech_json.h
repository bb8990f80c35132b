// What every record the speech worker reads from JSON shares beyond the json module's record rules:
// the nesting limit, and the refusal of any key written twice in one object.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "json/value.h"

namespace pellora::apple_speech_worker {

// The deepest record is three levels (result, segment list, segment); values of unknown keys are
// only checked for syntax, never descended into.
inline constexpr uint32_t SPEECH_JSON_MAX_DEPTH = 8;

// Parses one JSON value, with only whitespace around it, over a byte slice.
Result<json::Value> parse_speech_json(std::span<const uint8_t> bytes);

// For an object: fails when any key, known or not, appears twice. Other values pass.
Status reject_repeated_keys(const json::Value& value);

}  // namespace pellora::apple_speech_worker
