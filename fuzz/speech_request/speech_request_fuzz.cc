// Feeds arbitrary bytes to the speech request frame reader, to the transcription result reader and
// to the speech client's WAV reader. Every input must end in a value or an error, never in a crash;
// an accepted frame must hold exactly the samples its metadata announced, all finite, and a WAV
// file no more samples than its bytes can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/apple_speech_worker/client/audio_file.h"
#include "core/apple_speech_worker/speech_request_format.h"
#include "core/apple_speech_worker/speech_request_frame.h"
#include "native/speech_bridge/transcription_result.h"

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
  (void)read_apple_speech_transcription_result(bytes);
  auto wav = pellora::tools::read_wav_samples(bytes);
  if (wav.ok() && wav->size() > size / 2) std::abort();
  return 0;
}
