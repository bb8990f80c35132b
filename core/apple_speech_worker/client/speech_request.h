// The request bytes the speech client sends: one speech request frame (magic, metadata length,
// metadata JSON, samples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/apple_speech_worker/private_audio_request.h"
#include "base/result.h"

namespace pellora::tools {

struct SpeechRequestOptions {
  apple_speech_worker::AppleSpeechMode mode = apple_speech_worker::AppleSpeechMode::Speech;
  std::string locale = "en-US";
  bool ensure_assets = false;
  bool echo = false;  // ask for the transport receipt instead of recognition
};

// The frame for these samples. Fails with a sentence when the worker would refuse it anyway: no
// samples or more than 600 s of them, a sample that is not finite, a locale that is not UTF-8, or
// metadata over 4,096 bytes.
Result<std::vector<uint8_t>> build_speech_request(const SpeechRequestOptions& options, const std::vector<float>& samples);

}  // namespace pellora::tools
