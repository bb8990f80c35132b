// Reader of the speech request frame (layout and budgets in speech_request_format.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/apple_speech_worker/private_audio_request.h"
#include "base/result.h"

namespace pellora::apple_speech_worker {

// Overwrites the vector's elements and then its whole reserved capacity with zeros, and releases
// its memory. Audio is private: no sample may linger in freed memory.
void zeroize_sample_vector(std::vector<float>& samples);

// A checked request: the metadata values and the samples, copied out of the request bytes, so it
// holds no reference to them. Its samples are zero-filled when it is dropped; it cannot be copied.
struct DecodedSpeechRequest {
  AppleSpeechMode mode = AppleSpeechMode::Speech;
  std::string locale;
  bool ensure_assets = false;
  bool transport_acceptance_echo = false;
  uint64_t sample_count = 0;
  std::vector<float> samples;  // exactly sample_count finite values

  DecodedSpeechRequest() = default;
  ~DecodedSpeechRequest() { zeroize_sample_vector(samples); }
  DecodedSpeechRequest(const DecodedSpeechRequest&) = delete;
  DecodedSpeechRequest& operator=(const DecodedSpeechRequest&) = delete;
  DecodedSpeechRequest(DecodedSpeechRequest&&) = default;
  DecodedSpeechRequest& operator=(DecodedSpeechRequest&& other) noexcept {
    if (this != &other) {
      zeroize_sample_vector(samples);
      mode = other.mode;
      locale = std::move(other.locale);
      ensure_assets = other.ensure_assets;
      transport_acceptance_echo = other.transport_acceptance_echo;
      sample_count = other.sample_count;
      samples = std::move(other.samples);
    }
    return *this;
  }
};

// Checks the whole request in a fixed order and returns the decoded request, or the text of the
// first check that failed:
//   "Apple Speech request magic was invalid"              (also: fewer than 12 bytes)
//   "Apple Speech metadata exceeded its byte budget"      (length 0 or over 4,096)
//   "Apple Speech metadata frame was truncated"
//   "Apple Speech metadata was invalid"                   (the metadata reader's own message is dropped)
//   "Apple Speech metadata violated its schema or sample budget"
//   "Apple Speech audio length did not match its exact sample capability"
//   "Apple Speech audio contained a non-finite sample"
// On success the samples are exactly the last 4 x sample_count bytes of the request.
Result<DecodedSpeechRequest> read_speech_request_frame(std::span<const uint8_t> request);

}  // namespace pellora::apple_speech_worker
