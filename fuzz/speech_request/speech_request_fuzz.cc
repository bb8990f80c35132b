// Asserts: an accepted speech request frame holds exactly its announced samples, all finite.
//
// In full: a speech request frame that reads holds exactly the samples its metadata announced (1 to the largest
// count, all within the input and all finite); any other input ends in an error, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/apple_speech_worker/speech_request_format.h"
#include "core/apple_speech_worker/speech_request_frame.h"

using namespace pellora::apple_speech_worker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto decoded = read_speech_request_frame(bytes);
  if (decoded.ok()) {
    if (decoded->samples.size() != decoded->sample_count || decoded->sample_count == 0 ||
        decoded->sample_count > MAX_SAMPLE_COUNT || size < SPEECH_SAMPLE_BYTES * decoded->sample_count) {
      std::abort();
    }
    for (float sample : decoded->samples) {
      if (!std::isfinite(sample)) std::abort();
    }
  }
  return 0;
}
