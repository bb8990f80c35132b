// The speech request's metadata record and its recognition mode, read from JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pellora::apple_speech_worker {

enum class AppleSpeechMode { Speech, Dictation };

// "speech" or "dictation": the JSON text of the mode and the text handed to the bridge.
std::string_view apple_speech_mode_text(AppleSpeechMode mode);

// Declared order is the order of the JSON array form.
struct PrivateAudioRequest {
  uint32_t schema_version = 0;
  AppleSpeechMode mode = AppleSpeechMode::Speech;
  std::string locale;
  bool ensure_assets = false;
  uint32_t sample_rate_hz = 0;
  uint64_t sample_count = 0;
  bool transport_acceptance_echo = false;  // absent means false
};

// Reads one PrivateAudioRequest from exactly one JSON value with only whitespace around it.
// Only the record's form is checked here (the values' budgets are the frame reader's).
Result<PrivateAudioRequest> read_private_audio_request(std::span<const uint8_t> json);

// Reads one AppleSpeechMode from a JSON text: a string, or an object whose single key is the mode's
// text with the value null.
Result<AppleSpeechMode> read_apple_speech_mode(std::span<const uint8_t> json);

}  // namespace pellora::apple_speech_worker
