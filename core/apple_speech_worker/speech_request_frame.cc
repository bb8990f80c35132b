#include "core/apple_speech_worker/speech_request_frame.h"

#include <algorithm>
#include <bit>

#include "core/apple_speech_worker/speech_request_format.h"
#include "base/byte_cursor.h"
#include "base/secure_zero.h"

namespace pellora::apple_speech_worker {
namespace {

// An infinity or NaN of either sign: all eight exponent bits set.
constexpr uint32_t FLOAT_ABS_MASK = 0x7fffffff;
constexpr uint32_t FLOAT_EXPONENT_ALL_ONES = 0x7f800000;

}  // namespace

void zeroize_sample_vector(std::vector<float>& samples) {
  secure_zero(samples);
  // resize() within the capacity does not reallocate, so the tail past the used length becomes
  // addressable elements and can be wiped as well.
  samples.resize(samples.capacity());
  secure_zero(samples);
  std::vector<float>().swap(samples);
}

Result<DecodedSpeechRequest> read_speech_request_frame(std::span<const uint8_t> request) {
  ByteCursor cursor(request);
  auto magic = cursor.read_bytes(SPEECH_REQUEST_MAGIC.size());
  auto metadata_length = cursor.read_u32_le();
  if (!magic || !metadata_length || !std::ranges::equal(*magic, SPEECH_REQUEST_MAGIC)) {
    return make_error("Apple Speech request magic was invalid");
  }
  if (*metadata_length == 0 || *metadata_length > MAX_METADATA_BYTES) {
    return make_error("Apple Speech metadata exceeded its byte budget");
  }
  auto metadata_bytes = cursor.read_bytes(*metadata_length);
  if (!metadata_bytes) return make_error("Apple Speech metadata frame was truncated");

  auto metadata = read_private_audio_request(*metadata_bytes);
  if (!metadata.ok()) return make_error("Apple Speech metadata was invalid");
  if (metadata->schema_version != SPEECH_SCHEMA_VERSION || metadata->sample_rate_hz != SPEECH_SAMPLE_RATE_HZ ||
      metadata->sample_count < 1 || metadata->sample_count > MAX_SAMPLE_COUNT) {
    return make_error("Apple Speech metadata violated its schema or sample budget");
  }
  // The count is at most 9,600,000, so the product cannot overflow.
  const size_t sample_count = static_cast<size_t>(metadata->sample_count);
  if (cursor.remaining() != SPEECH_SAMPLE_BYTES * sample_count) {
    return make_error("Apple Speech audio length did not match its exact sample capability");
  }

  DecodedSpeechRequest decoded;
  decoded.mode = metadata->mode;
  decoded.locale = std::move(metadata->locale);
  decoded.ensure_assets = metadata->ensure_assets;
  decoded.transport_acceptance_echo = metadata->transport_acceptance_echo;
  decoded.sample_count = metadata->sample_count;
  // Reserved once at its final size; on a non-finite sample the partial copy is wiped when
  // `decoded` is dropped.
  decoded.samples.reserve(sample_count);
  for (size_t i = 0; i < sample_count; ++i) {
    const uint32_t bits = *cursor.read_u32_le();  // length checked above
    if ((bits & FLOAT_ABS_MASK) >= FLOAT_EXPONENT_ALL_ONES) {
      return make_error("Apple Speech audio contained a non-finite sample");
    }
    decoded.samples.push_back(std::bit_cast<float>(bits));
  }
  return decoded;
}

}  // namespace pellora::apple_speech_worker
