/*
 * Defines the two C bridge functions over one shared FakeSpeechBridge, linked into the processor
 * tests in place of the bridge. Transcribe records every argument it receives and answers from the
 * bytes a test set. Free records what came back and zeroes the buffer as the bridge does, so a
 * test can tell a copy from a reference.
 */
#include "core/apple_speech_worker/testing/fake_speech_bridge.h"

#include <algorithm>

#include "native/speech_bridge/speech_bridge.h"

namespace pellora::apple_speech_worker::testing {

FakeSpeechBridge& fake_speech_bridge() {
  static FakeSpeechBridge state;
  return state;
}

// Assigns a fresh value rather than replacing the object, so references that tests hold stay
// valid.
void reset_fake_speech_bridge() { fake_speech_bridge() = FakeSpeechBridge{}; }

}  // namespace pellora::apple_speech_worker::testing

using pellora::apple_speech_worker::testing::fake_speech_bridge;

extern "C" uint8_t* pellora_apple_speech_transcribe_pcm(const float* samples, intptr_t sample_count,
                                                        const char* mode, const char* locale, int32_t ensure_assets,
                                                        intptr_t* out_length) {
  auto& fake = fake_speech_bridge();
  ++fake.transcribe_calls;
  fake.sample_count = sample_count;
  if (samples != nullptr && sample_count > 0) fake.samples.assign(samples, samples + sample_count);
  fake.mode = mode != nullptr ? mode : "<null>";
  fake.locale = locale != nullptr ? locale : "<null>";
  fake.ensure_assets = ensure_assets;
  fake.out_length_on_entry = out_length != nullptr ? *out_length : -1;
  // With no answer set, out_length is left as the processor set it and NULL is returned.
  if (!fake.answer || out_length == nullptr) return nullptr;
  fake.buffer = *fake.answer;
  // Never a null pointer, even for an empty answer: the processor must check the length itself.
  fake.buffer.reserve(1);
  *out_length = fake.reported_length.value_or(static_cast<intptr_t>(fake.buffer.size()));
  return fake.buffer.data();
}

extern "C" void pellora_apple_speech_free_response(uint8_t* response, intptr_t length) {
  auto& fake = fake_speech_bridge();
  ++fake.free_calls;
  fake.freed_own_buffer = response != nullptr && response == fake.buffer.data();
  fake.freed_length = length;
  // Zeroes at most the buffer's size, and nothing for a length below 1, such as a negative
  // reported length.
  if (fake.freed_own_buffer && length >= 1) {
    std::fill_n(fake.buffer.begin(), std::min<size_t>(static_cast<size_t>(length), fake.buffer.size()), 0);
  }
}
