// The request bytes the speech client sends: one speech request frame (magic, metadata length,
// metadata JSON, samples).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/growing_bytes.h"
#include "base/result.h"
#include "core/apple_speech_worker/private_audio_request.h"

namespace pellora::tools {

struct SpeechRequestOptions {
  apple_speech_worker::AppleSpeechMode mode = apple_speech_worker::AppleSpeechMode::Speech;
  std::string locale = "en-US";
  bool ensure_assets = false;
  bool echo = false;  // ask for the transport receipt instead of recognition
};

// The samples of one request, held where the request frame carries them (little-endian 32-bit
// floats after room for the frame's header and metadata), so that a recording is written into
// memory once and the frame is built around it. Never more than 600 s of them.
class RequestSamples {
 public:
  RequestSamples();

  // Fails, naming the total, when `more` samples after those held would make the recording longer
  // than 600 s: a reader that knows a length before it reads calls this first.
  Status check_room(uint64_t more) const;
  // Append whole samples, 16-bit PCM (s / 32768, so -32768 is -1.0) or 32-bit floats taken bit for
  // bit; a trailing partial sample is the caller's to drop. Each fails, holding what it held, once
  // the recording passes 600 s or there is no memory for it.
  Status append_pcm16_le(std::span<const uint8_t> bytes);
  Status append_f32_le(std::span<const uint8_t> bytes);

  uint64_t count() const { return count_; }
  // A copy, for tests and benchmarks.
  std::vector<float> to_floats() const;

 private:
  friend Result<std::span<const uint8_t>> build_speech_request(const SpeechRequestOptions&, RequestSamples&);
  Status over_limit() const;
  std::span<uint8_t> room(size_t bytes);

  GrowingBytes frame_;
  uint64_t count_ = 0;
  std::optional<uint64_t> first_not_finite_;  // the first sample that is infinite or NaN
};

// The frame for these samples, in the samples' own memory (valid while they live and are not
// appended to). Fails with a sentence when the worker would refuse it anyway: no samples, a sample
// that is not finite, a locale that is not UTF-8, or metadata over 4,096 bytes.
Result<std::span<const uint8_t>> build_speech_request(const SpeechRequestOptions& options, RequestSamples& samples);

}  // namespace pellora::tools
