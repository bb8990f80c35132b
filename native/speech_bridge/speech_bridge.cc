#include "native/speech_bridge/speech_bridge.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/secure_zero.h"
#include "native/speech_bridge/bridge_entry.h"
#include "native/speech_bridge/bridge_error.h"
#include "native/speech_bridge/bridge_limits.h"
#include "native/speech_bridge/transcription_runner.h"
#include "base/utf8_repair.h"

namespace pellora::speech_bridge {

namespace {

// A buffer of exactly the answer's length from the system allocator, with no terminator: it is the
// caller's to read and to hand back through pellora_apple_speech_free_response.
uint8_t* copy_response_to_buffer(const std::string& bytes, intptr_t* out_length) {
  // An answer is never empty; malloc(0) would give a buffer the caller could not hand back.
  if (bytes.empty()) return nullptr;
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, bytes.data(), bytes.size());
  *out_length = static_cast<intptr_t>(bytes.size());
  return buffer;
}

uint8_t* encode_response_to_buffer(const BridgeTranscriptionResponse& response, intptr_t* out_length) {
  Result<std::string> bytes = encode_transcription_response(response);
  if (!bytes.ok() || bytes->empty()) return nullptr;
  return copy_response_to_buffer(*bytes, out_length);
}

// An infinity or a NaN of either sign: all eight exponent bits set.
bool is_non_finite(float sample) {
  uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  return (bits & 0x7F800000u) == 0x7F800000u;
}

}  // namespace

// Every refusal happens before anything outlives the call, and leaves *out_length alone.
uint8_t* transcribe_pcm(const float* samples, intptr_t sample_count, const char* mode_bytes,
                        const char* locale_bytes, int32_t ensure_assets_flag, intptr_t* out_length,
                        SymbolLookup lookup) noexcept {
  if (samples == nullptr) return nullptr;
  if (sample_count < 1) return nullptr;
  if (mode_bytes == nullptr || locale_bytes == nullptr || out_length == nullptr) return nullptr;
  try {
    const std::string mode = with_invalid_utf8_replaced(mode_bytes);
    const std::string locale = with_invalid_utf8_replaced(locale_bytes);
    if (mode != "speech" && mode != "dictation") return nullptr;
    if (locale.empty() || locale.size() > MAX_LOCALE_BYTES) return nullptr;
    // Bounded before a single sample is read: the count says how far the caller's buffer reaches.
    if (sample_count > MAX_SAMPLE_COUNT) return nullptr;

    auto copy = std::make_shared<std::vector<float>>(samples, samples + sample_count);
    for (float sample : *copy) {
      if (is_non_finite(sample)) return nullptr;
    }
    const bool ensure_assets = ensure_assets_flag == 1;

    if (!speech_framework_types_present(lookup)) {
      // Answered here, on the calling thread: without the types there is nothing to run a task for.
      copy.reset();
      return encode_response_to_buffer(
          make_failure_response(mode, locale, ensure_assets, bridge_error_text(SPEECH_TYPES_UNAVAILABLE)), out_length);
    }
    std::optional<std::string> answer = run_transcription_synchronously(std::move(copy), mode, locale, ensure_assets);
    if (!answer) return nullptr;
    return copy_response_to_buffer(*answer, out_length);
  } catch (...) {
    // Only allocation can fail here; no exception may cross the C boundary.
    return nullptr;
  }
}

}  // namespace pellora::speech_bridge

extern "C" uint8_t* pellora_apple_speech_transcribe_pcm(const float* samples, intptr_t sample_count, const char* mode,
                                                        const char* locale, int32_t ensure_assets,
                                                        intptr_t* out_length) {
  return pellora::speech_bridge::transcribe_pcm(samples, sample_count, mode, locale, ensure_assets, out_length,
                                                &pellora::speech_bridge::lookup_loaded_symbol);
}

extern "C" void pellora_apple_speech_free_response(uint8_t* response, intptr_t length) {
  if (response == nullptr || length < 1) return;
  pellora::secure_zero(response, static_cast<size_t>(length));
  std::free(response);
}
